#include "lan/discovery.hpp"

namespace tarnwick {

asio::awaitable<Response> list_agents(const BridgeState&, AgentHttpClient&, const RequestHead&) {
  co_return text_response(501, "not implemented");
}

}  // namespace tarnwick
