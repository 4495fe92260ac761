/*
 * Checks how interpret_arguments turns an argument list into one of three outcomes: Settings,
 * ShowUsage or ShowAutostartNotice. Accepted lists are compared field by field against the
 * expected link, WebSocket port and extra origins; refused lists only need to yield ShowUsage. The
 * usage text is compared byte for byte, and the text forms of a link are checked for both the
 * label and the debug form.
 */
#include "main/command_line.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using Args = std::vector<std::string>;

// Records a failure when the outcome is not Settings but still returns default Settings, so the
// calling loop runs on and reports the other fields too.
Settings settings_of(const Args& args) {
  auto outcome = interpret_arguments(args);
  EXPECT_TRUE(std::holds_alternative<Settings>(outcome));
  return std::holds_alternative<Settings>(outcome) ? std::get<Settings>(outcome) : Settings{};
}

// No arguments give UDP 14550 and port 14551. When options repeat, the last one wins, across kinds
// too: "--udp 5000 --tcp x" ends as TCP. An option's value is taken verbatim even when it looks
// like an option, so "--tcp --port" is a TCP link to "--port". Repeated origins are all kept, in
// order. Ports accept a leading plus or zeros, and 0.
TEST(CommandLine, AcceptedArgumentLists) {
  struct Case {
    Args args;
    LinkKind link;
    std::uint16_t ws_port;
    std::vector<std::string> origins;
  };
  const std::vector<Case> cases = {
      {{}, UdpLink{14550}, 14551, {}},
      {{"--udp", "5000", "--tcp", "10.0.0.2:5760"}, TcpLink{"10.0.0.2:5760"}, 14551, {}},
      {{"--tcp", "10.0.0.2:5760", "--udp", "5000"}, UdpLink{5000}, 14551, {}},
      {{"--port", "1", "--port", "2"}, UdpLink{14550}, 2, {}},
      {{"--allow-origin", "a", "--allow-origin", "a"}, UdpLink{14550}, 14551, {"a", "a"}},
      {{"--allow-origin", ""}, UdpLink{14550}, 14551, {""}},
      {{"--tcp", "--port"}, TcpLink{"--port"}, 14551, {}},
      {{"--tcp", "--port", "--port", "9"}, TcpLink{"--port"}, 9, {}},
      {{"--tcp", ""}, TcpLink{""}, 14551, {}},
      {{"--port", "+80"}, UdpLink{14550}, 80, {}},
      {{"--port", "0080"}, UdpLink{14550}, 80, {}},
      {{"--port", "65535"}, UdpLink{14550}, 65535, {}},
      {{"--port", "0"}, UdpLink{14550}, 0, {}},
  };
  // SCOPED_TRACE prints the argument list with any failure inside this iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Settings s = settings_of(c.args);
    EXPECT_EQ(s.link, c.link);
    EXPECT_EQ(s.ws_port, c.ws_port);
    EXPECT_EQ(s.allowed_origins, c.origins);
  }
}

// Refused: help flags, bare words, "--opt=value", upper-case options, a missing value, ports
// outside 0 to 65535, empty or signed-only ports, blanks, hex, an unknown option, "--" used as a
// separator, and a value that is not valid UTF-8. "--udp --port 9000" fails because "--port" is
// not a number for --udp.
TEST(CommandLine, RefusedArgumentListsShowUsage) {
  const std::vector<Args> cases = {
      {"--help"},
      {"-h"},
      {""},
      {"5000"},
      {"--port=9000"},
      {"--PORT", "1"},
      {"--udp", "--port", "9000"},
      {"--port"},
      {"--allow-origin"},
      {"--port", "65536"},
      {"--port", "-1"},
      {"--port", ""},
      {"--port", "+"},
      {"--port", "1 2"},
      {"--port", " 1"},
      {"--udp", "++1"},
      {"--port", "0x10"},
      {"--bogus", "--install-autostart"},
      {"--", "--udp", "1"},
      {"--tcp", "\xff"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_TRUE(std::holds_alternative<ShowUsage>(interpret_arguments(args)));
  }
}

// An autostart option wins as soon as it is seen, so an unknown option after it is never reached
// and no usage is shown.
TEST(CommandLine, AutostartOptionsEndParsingAtOnce) {
  for (const Args& args : std::vector<Args>{
           {"--install-autostart"}, {"--uninstall-autostart"}, {"--udp", "5000", "--install-autostart", "--bogus"}}) {
    EXPECT_TRUE(std::holds_alternative<ShowAutostartNotice>(interpret_arguments(args)));
  }
}

// Any change to the wording or alignment of the usage text must be made here as well.
TEST(CommandLine, UsageTextIsExact) {
  // Runs of blanks align the descriptions; they are part of the text.
  EXPECT_EQ(USAGE_TEXT,
            "tarnwick-bridge \xE2\x80\x94 local MAVLink \xE2\x87\x84 ws://127.0.0.1 bridge\n\nUsage:\n"
            "tarnwick-bridge" +
                std::string(20, ' ') +
                "UDP 14550 \xE2\x86\x92 ws://127.0.0.1:14551\n"
                "tarnwick-bridge --udp <port>" +
                std::string(7, ' ') +
                "listen for MAVLink on UDP <port>\n"
                "tarnwick-bridge --tcp <host:port>" +
                std::string(2, ' ') +
                "connect to a TCP MAVLink stream\n"
                "tarnwick-bridge --port <port>" +
                std::string(6, ' ') +
                "WebSocket port (default 14551)\n"
                "tarnwick-bridge --allow-origin <url>" +
                std::string(3, ' ') +
                "extra origin allowed to use LAN-proxy mode\n"
                "tarnwick-bridge --install-autostart" +
                std::string(4, ' ') +
                "(Windows) start with the machine\n"
                "tarnwick-bridge --uninstall-autostart" +
                std::string(2, ' ') + "(Windows) remove autostart\n");
}

TEST(LinkKind, TextForms) {
  struct Case {
    LinkKind link;
    std::string label;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {UdpLink{14550}, "udp:14550", "Udp(14550)"},
      {UdpLink{0}, "udp:0", "Udp(0)"},
      {TcpLink{"10.0.0.2:5760"}, "tcp:10.0.0.2:5760", "Tcp(\"10.0.0.2:5760\")"},
      {TcpLink{""}, "tcp:", "Tcp(\"\")"},
      {TcpLink{"a\"b\\c'd"}, "tcp:a\"b\\c'd", "Tcp(\"a\\\"b\\\\c'd\")"},
      {TcpLink{"t\tr\rn\n"}, "tcp:t\tr\rn\n", "Tcp(\"t\\tr\\rn\\n\")"},
      {TcpLink{std::string("\x01\x7f", 2)}, std::string("tcp:\x01\x7f", 6), "Tcp(\"\\u{1}\\u{7f}\")"},
      {TcpLink{"h\xC3\xA9t\xC3\xB4:1"}, "tcp:h\xC3\xA9t\xC3\xB4:1", "Tcp(\"h\xC3\xA9t\xC3\xB4:1\")"},
      {TcpLink{"\xC2\x85"}, "tcp:\xC2\x85", "Tcp(\"\\u{85}\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_label(c.link), c.label);
    EXPECT_EQ(link_debug_form(c.link), c.debug);
  }
}

}  // namespace
}  // namespace tarnwick
