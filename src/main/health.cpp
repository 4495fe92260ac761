#include "main/health.hpp"

#include <nlohmann/json.hpp>

namespace tarnwick {

Response health(const BridgeState& state) {
  const std::uint64_t rx_packets = state.rx_packets.load(std::memory_order_relaxed);
  const std::uint64_t clients = state.clients.load(std::memory_order_relaxed);
  // nlohmann::json keeps object keys sorted, which is the order the answer needs.
  const nlohmann::json body = {
      {"bridge", "tarnwick"},     {"clients", clients},          {"mode", link_label(state.link)},
      {"rx_packets", rx_packets}, {"version", TARNWICK_VERSION},
  };
  return json_response(body.dump());
}

}  // namespace tarnwick
