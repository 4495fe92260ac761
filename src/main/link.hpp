// The side of the bridge that faces the vehicle: a UDP listener or a TCP
// client, moving bytes unchanged both ways.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "common/bridge_state.hpp"

namespace tarnwick {

inline constexpr std::size_t LINK_READ_BUFFER = 2048;
inline constexpr auto TCP_RETRY_DELAY = std::chrono::seconds(3);

using BlockingExecutor = asio::thread_pool::executor_type;

// The link task: runs for the life of the process.
asio::awaitable<void> run_link(std::shared_ptr<BridgeState> state, QueueReceiver link_rx, BlockingExecutor blocking);

// Counts one link read and hands a copy to the newest bridge client, if any.
void deliver_to_client(BridgeState& state, std::span<const std::uint8_t> bytes);

// Resolves "host:port" the way the link does, blocking. Either endpoints or
// the error text.
struct ResolvedEndpoint {
  std::vector<tcp::endpoint> endpoints;
  std::string error;
};
ResolvedEndpoint resolve_endpoint(const std::string& text);

}  // namespace tarnwick
