#pragma once
#include "common/bridge_state.hpp"
#include "common/http_message.hpp"

namespace tarnwick {

// GET /health: the link label, the open bridge clients and the link reads.
Response health(const BridgeState& state);

}  // namespace tarnwick
