#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "common/bridge_state.hpp"
#include "common/http_message.hpp"
#include "lan/http_client.hpp"

namespace tarnwick {

// The largest request body forwarded to an agent.
inline constexpr std::size_t MAX_FORWARD_BODY = 8 * 1024 * 1024;
// Time limit of one proxied request, redirects included.
inline constexpr std::chrono::milliseconds AGENT_REQUEST_TIME_LIMIT{15000};

// GET, POST, PUT, DELETE (and HEAD) /agent/:ip/*path. `ip` and `path` are
// percent-decoded; `query` is the raw query of the request target, if it had one.
asio::awaitable<Response> proxy_agent_request(const BridgeState& state, AgentHttpClient& client, std::string_view ip,
                                              std::string_view path, std::optional<std::string_view> query,
                                              const RequestHead& head, const BodyReader& read_body);

// The agent URL for a decoded path and a raw query. Whatever the path holds,
// it stays a path: the host cannot change and no blank or control byte
// reaches the agent's request line.
std::string agent_url(const asio::ip::address_v4& agent, std::string_view path, std::optional<std::string_view> query);

}  // namespace tarnwick
