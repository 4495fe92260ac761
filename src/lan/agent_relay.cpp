#include "lan/agent_relay.hpp"

#include "lan/access_policy.hpp"

namespace tarnwick {

std::variant<Response, asio::ip::address_v4> handle_agent_ws(const BridgeState& state, std::string_view ip,
                                                             const RequestHead& head) {
  if (!is_origin_allowed(request_origin(head), state.allowed_origins)) return origin_refusal();
  const auto target = parse_agent_target(ip);
  if (!target) return target_refusal();
  return *target;
}

asio::awaitable<void> relay_agent_ws(WsStream, asio::ip::address_v4) { co_return; }

}  // namespace tarnwick
