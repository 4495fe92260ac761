#include "main/bridge_client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tarnwick {

namespace {

// A buffer this large after a big message is given back rather than kept.
constexpr std::size_t KEPT_READ_BUFFER = 64 * 1024;

// Sends every buffer of the client queue as one Binary message. Ends when the
// queue is closed and empty (a newer client took the feed) or a send fails.
asio::awaitable<void> client_writer(WsStream& ws, QueueReceiver client_rx) {
  for (;;) {
    auto buffer = co_await client_rx.receive();
    if (!buffer) co_return;
    auto [ec, n] = co_await ws.async_write(asio::buffer(*buffer), use_tuple);
    if (ec) co_return;
  }
}

// Puts every Binary message of the page into the link queue until the page's
// stream ends or fails. Text is dropped; control frames never surface here.
asio::awaitable<void> client_reader(WsStream& ws, QueueSender link_tx) {
  beast::flat_buffer message;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(message, use_tuple);
    if (ec) co_return;
    if (ws.got_binary()) {
      const auto data = message.cdata();
      const auto* bytes = static_cast<const std::uint8_t*>(data.data());
      link_tx.send(ByteBuffer(bytes, bytes + data.size()));
    }
    message.consume(message.size());
    if (message.capacity() > KEPT_READ_BUFFER) message = beast::flat_buffer();
  }
}

}  // namespace

asio::awaitable<void> serve_client(WsStream ws, std::shared_ptr<BridgeState> state) {
  using namespace asio::experimental::awaitable_operators;
  auto [client_tx, client_rx] = make_queue(co_await asio::this_coro::executor);
  // Taking the feed releases the previous client's sender, which closes its queue.
  state->ws_feed = std::move(client_tx);
  state->clients.fetch_add(1, std::memory_order_relaxed);
  ws.binary(true);
  // The writer's end must not end the client: the page may still send.
  auto writing = run_then_idle(client_writer(ws, std::move(client_rx)));
  co_await (client_reader(ws, state->link_tx) || std::move(writing));
  state->clients.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace tarnwick
