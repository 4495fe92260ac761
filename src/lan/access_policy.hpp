// Who may use LAN-proxy mode (the origin gate) and which hosts it may reach
// (the target gate).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "common/bridge_state.hpp"
#include "common/http_message.hpp"

namespace tarnwick {

inline constexpr std::string_view DEV_ORIGINS[] = {"http://localhost:3000", "http://127.0.0.1:3000",
                                                   "http://localhost:4000", "http://127.0.0.1:4000"};

// The first "origin" header, if it holds only TAB and visible ASCII.
std::optional<std::string_view> request_origin(const RequestHead& head);

bool is_origin_allowed(std::optional<std::string_view> origin, const std::vector<std::string>& allowed_origins);

// A dotted-quad IPv4 address in 10/8, 127/8, 169.254/16, 172.16/12 or
// 192.168/16; nothing else.
std::optional<asio::ip::address_v4> parse_agent_target(std::string_view text);

Response origin_refusal();
Response target_refusal();

// OPTIONS /agent/:ip/*path
Response agent_preflight(const BridgeState& state, const RequestHead& head);

}  // namespace tarnwick
