#pragma once
#include <optional>

#include "common/asio.hpp"
#include "common/bridge_state.hpp"
#include "common/http_message.hpp"
#include "lan/http_client.hpp"

namespace tarnwick {

inline constexpr std::uint16_t AGENT_HTTP_PORT = 8080;

// GET /agents
asio::awaitable<Response> list_agents(const BridgeState& state, AgentHttpClient& client, const RequestHead& head);

}  // namespace tarnwick
