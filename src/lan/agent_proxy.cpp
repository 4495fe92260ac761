#include "lan/agent_proxy.hpp"

namespace tarnwick {

asio::awaitable<Response> proxy_agent_request(const BridgeState&, AgentHttpClient&, std::string_view, std::string_view,
                                              std::optional<std::string_view>, const RequestHead&,
                                              const BodyReader&) {
  co_return text_response(501, "not implemented");
}

}  // namespace tarnwick
