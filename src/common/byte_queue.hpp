// Unbounded first-in-first-out queue of byte buffers between tasks of the one
// I/O thread. Senders never wait; the receiver sleeps on a timer that senders
// cancel to wake it.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/asio.hpp"

namespace tarnwick {

using ByteBuffer = std::vector<std::uint8_t>;

namespace detail {
struct QueueCore {
  explicit QueueCore(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  std::deque<ByteBuffer> items;
  asio::steady_timer wake;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

// A sending end. Copies share the queue; the queue closes for the receiver
// once every copy is gone.
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<detail::QueueCore> core) : core_(std::move(core)) { ++core_->senders; }
  QueueSender(const QueueSender& other) : core_(other.core_) { ++core_->senders; }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~QueueSender() {
    if (core_ && --core_->senders == 0) core_->wake.cancel();
  }

  bool receiver_alive() const { return core_->receiver_alive; }

  // Returns false, dropping the buffer, when the receiver is gone.
  bool send(ByteBuffer buffer) {
    if (!core_->receiver_alive) return false;
    core_->items.push_back(std::move(buffer));
    if (core_->items.size() == 1) core_->wake.cancel();
    return true;
  }

 private:
  std::shared_ptr<detail::QueueCore> core_;
};

class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<detail::QueueCore> core) : core_(std::move(core)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
  ~QueueReceiver() {
    if (core_) {
      core_->receiver_alive = false;
      core_->items.clear();
    }
  }

  // The next buffer; none once the queue is closed and empty, or when the
  // awaiting coroutine is cancelled (nothing is taken from the queue then).
  asio::awaitable<std::optional<ByteBuffer>> receive() {
    while (core_->items.empty()) {
      if (core_->senders == 0) co_return std::nullopt;
      co_await core_->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        co_return std::nullopt;
      }
    }
    ByteBuffer front = std::move(core_->items.front());
    core_->items.pop_front();
    co_return front;
  }

  std::size_t size() const { return core_->items.size(); }

 private:
  std::shared_ptr<detail::QueueCore> core_;
};

inline std::pair<QueueSender, QueueReceiver> make_queue(const asio::any_io_executor& ex) {
  auto core = std::make_shared<detail::QueueCore>(ex);
  return {QueueSender(core), QueueReceiver(core)};
}

}  // namespace tarnwick
