// The configuration of one run, built from the command line.
#pragma once
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tarnwick {

inline constexpr std::uint16_t DEFAULT_UDP_PORT = 14550;
inline constexpr std::uint16_t DEFAULT_WS_PORT = 14551;

// Where MAVLink bytes come from: a UDP port on all interfaces, or a TCP
// endpoint "host:port" kept exactly as typed.
struct UdpLink {
  std::uint16_t port;
  bool operator==(const UdpLink&) const = default;
};
struct TcpLink {
  std::string endpoint;
  bool operator==(const TcpLink&) const = default;
};
using LinkKind = std::variant<UdpLink, TcpLink>;

// "udp:14550" / "tcp:10.0.0.2:5760", as the health endpoint reports it.
std::string link_label(const LinkKind& link);
// Udp(14550) / Tcp("10.0.0.2:5760"), as the startup banner shows it.
std::string link_debug_form(const LinkKind& link);

struct Settings {
  LinkKind link = UdpLink{DEFAULT_UDP_PORT};
  std::uint16_t ws_port = DEFAULT_WS_PORT;
  std::vector<std::string> allowed_origins;
  bool operator==(const Settings&) const = default;
};

}  // namespace tarnwick
