/*
 * Turns the argument list into Settings in two steps: interpret_arguments only decides what the
 * list asks for, and parse_command_line acts on that, printing the usage text or the autostart
 * notice to stderr and ending the process. Options come as pairs of name and value. A later --udp
 * or --tcp replaces the link chosen earlier, a later --port replaces the WebSocket port, and each
 * --allow-origin adds one origin.
 */
#include "main/command_line.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/text.hpp"

namespace tarnwick {

const std::string_view USAGE_TEXT =
    "tarnwick-bridge \u2014 local MAVLink \u21c4 ws://127.0.0.1 bridge\n"
    "\n"
    "Usage:\n"
    "tarnwick-bridge                    UDP 14550 \u2192 ws://127.0.0.1:14551\n"
    "tarnwick-bridge --udp <port>       listen for MAVLink on UDP <port>\n"
    "tarnwick-bridge --tcp <host:port>  connect to a TCP MAVLink stream\n"
    "tarnwick-bridge --port <port>      WebSocket port (default 14551)\n"
    "tarnwick-bridge --allow-origin <url>   extra origin allowed to use LAN-proxy mode\n"
    "tarnwick-bridge --install-autostart    (Windows) start with the machine\n"
    "tarnwick-bridge --uninstall-autostart  (Windows) remove autostart\n";

const std::string_view AUTOSTART_NOTICE = "--install-autostart is Windows-only; on Linux use a systemd unit\n";

static_assert(DEFAULT_UDP_PORT == 14550 && DEFAULT_WS_PORT == 14551, "the usage text shows the defaults");

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Only one leading '+' is taken: "+80" gives 80, while "++80" and "+" alone give empty. Zero is
  // accepted.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the value from overflowing on long input: "70000" stops at
    // 70000, while "000080" still gives 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

CommandLine interpret_arguments(const std::vector<std::string>& args) {
  // Arguments are read as UTF-8 text; an argument list that is not is
  // refused as a whole.
  for (const auto& arg : args) {
    if (!is_valid_utf8(arg)) return ShowUsage{};
  }
  Settings settings;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    // An autostart option seen where an option name is expected wins over everything before it;
    // given as the value of another option, it is read as that value.
    if (option == "--install-autostart" || option == "--uninstall-autostart") return ShowAutostartNotice{};
    if (option != "--udp" && option != "--tcp" && option != "--port" && option != "--allow-origin") {
      return ShowUsage{};
    }
    // An option name in last place, with no value after it, shows the usage.
    if (i + 1 == args.size()) return ShowUsage{};
    const std::string& value = args[++i];
    if (option == "--tcp") {
      settings.link = TcpLink{value};
    } else if (option == "--allow-origin") {
      settings.allowed_origins.push_back(value);
    } else {
      const auto port = parse_port(value);
      if (!port) return ShowUsage{};
      if (option == "--udp") {
        settings.link = UdpLink{*port};
      } else {
        settings.ws_port = *port;
      }
    }
  }
  return settings;
}

void print_usage_and_exit() {
  std::fwrite(USAGE_TEXT.data(), 1, USAGE_TEXT.size(), stderr);
  std::fflush(stderr);
  std::exit(2);
}

Settings parse_command_line(const std::vector<std::string>& args) {
  auto outcome = interpret_arguments(args);
  if (std::holds_alternative<ShowUsage>(outcome)) print_usage_and_exit();
  if (std::holds_alternative<ShowAutostartNotice>(outcome)) {
    std::fwrite(AUTOSTART_NOTICE.data(), 1, AUTOSTART_NOTICE.size(), stderr);
    std::fflush(stderr);
    std::exit(0);
  }
  // Reached only with Settings, since both other outcomes end the process above.
  return std::get<Settings>(std::move(outcome));
}

}  // namespace tarnwick
