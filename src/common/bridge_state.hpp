// The one record shared by the link task and every request handler.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_queue.hpp"
#include "common/settings.hpp"

namespace tarnwick {

struct BridgeState {
  BridgeState(std::vector<std::string> origins, LinkKind link_kind, QueueSender tx)
      : allowed_origins(std::move(origins)), link(std::move(link_kind)), link_tx(std::move(tx)) {}

  const std::vector<std::string> allowed_origins;
  const LinkKind link;
  // Bridge clients send their Binary messages here; run_link takes them.
  QueueSender link_tx;
  // The client queue of the newest bridge client. Every task runs on the one
  // I/O thread and nothing waits while the slot is read or replaced, so the
  // slot needs no lock.
  std::optional<QueueSender> ws_feed;
  std::atomic<std::uint64_t> rx_packets{0};
  std::atomic<std::uint64_t> clients{0};
};

}  // namespace tarnwick
