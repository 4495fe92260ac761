// Pages connected to "/": the newest receives what the link reads, every one
// may send to the link.
#pragma once
#include <memory>

#include "common/asio.hpp"
#include "common/bridge_state.hpp"
#include "common/ws_upgrade.hpp"

namespace tarnwick {

// Serves one upgraded bridge client until its connection ends.
asio::awaitable<void> serve_client(WsStream ws, std::shared_ptr<BridgeState> state);

}  // namespace tarnwick
