#pragma once
#include <string_view>
#include <variant>

#include "common/asio.hpp"
#include "common/bridge_state.hpp"
#include "common/http_message.hpp"
#include "common/ws_upgrade.hpp"

namespace tarnwick {

inline constexpr std::uint16_t AGENT_WS_PORT = 8765;

// GET /agent-ws/:ip, after the upgrade rules have passed: the refusal, or the
// agent the upgraded connection is to be relayed to.
std::variant<Response, asio::ip::address_v4> handle_agent_ws(const BridgeState& state, std::string_view ip,
                                                             const RequestHead& head);

// Relays one page's WebSocket to ws://<target>:8765/ until the page's side ends.
asio::awaitable<void> relay_agent_ws(WsStream browser, asio::ip::address_v4 target);

// The agent-to-page direction of a relay session: reads from `agent` and
// writes to `browser` (the streams' other directions belong to the session)
// until either fails.
asio::awaitable<void> pump_agent_to_browser(WsStream& agent, WsStream& browser);

}  // namespace tarnwick
