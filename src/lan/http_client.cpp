#include "lan/http_client.hpp"

namespace tarnwick {

struct AgentHttpClient::Impl {};

AgentHttpClient::AgentHttpClient(asio::any_io_executor) : impl_(std::make_unique<Impl>()) {}
AgentHttpClient::~AgentHttpClient() = default;

asio::awaitable<AgentResult> AgentHttpClient::send(AgentRequest request) {
  co_return AgentError{"error sending request for url (" + request.url + ")"};
}

}  // namespace tarnwick
