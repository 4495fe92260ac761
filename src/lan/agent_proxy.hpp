#pragma once
#include <optional>
#include <string_view>

#include "common/asio.hpp"
#include "common/bridge_state.hpp"
#include "common/http_message.hpp"
#include "lan/http_client.hpp"

namespace tarnwick {

inline constexpr std::size_t MAX_FORWARD_BODY = 8 * 1024 * 1024;

// GET, POST, PUT, DELETE (and HEAD) /agent/:ip/*path. `ip` and `path` are
// percent-decoded; `query` is the raw query of the request target, if it had one.
asio::awaitable<Response> proxy_agent_request(const BridgeState& state, AgentHttpClient& client, std::string_view ip,
                                              std::string_view path, std::optional<std::string_view> query,
                                              const RequestHead& head, const BodyReader& read_body);

}  // namespace tarnwick
