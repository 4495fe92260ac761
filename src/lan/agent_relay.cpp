#include "lan/agent_relay.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <string>

#include "lan/access_policy.hpp"

namespace tarnwick {

namespace {

// A read buffer grown past this by a large message is given back rather than
// kept for the rest of the session.
constexpr std::size_t KEPT_READ_BUFFER = 256 * 1024;

// After refusing a page, what it has already sent is read and dropped for at
// most this long and this much, so that closing does not answer unread data
// with a reset that could overtake the Close frame.
constexpr auto REFUSAL_DRAIN_TIME = std::chrono::milliseconds(500);
constexpr std::size_t REFUSAL_DRAIN_LIMIT = 1024 * 1024;

// Once it has answered the page's Close, the WebSocket layer waits for the
// page to end its TCP connection; a page that never does is cut off after
// this, so that it cannot hold the agent's connection open for ever.
constexpr auto CLOSING_TIME_LIMIT = std::chrono::seconds(5);

// Relays every Text and Binary message from `from` to `to`, keeping its kind,
// one message at a time. Ends when a read or a write fails.
asio::awaitable<void> relay_messages(WsStream& from, WsStream& to) {
  beast::flat_buffer message;
  for (;;) {
    auto [read_ec, n] = co_await from.async_read(message, use_tuple);
    if (read_ec) co_return;
    to.text(from.got_text());
    auto [write_ec, written] = co_await to.async_write(message.data(), use_tuple);
    if (write_ec) co_return;
    message.consume(message.size());
    if (message.capacity() > KEPT_READ_BUFFER) message = beast::flat_buffer();
  }
}

// Closes `socket` when `limit` expires. Moving the expiry restarts the wait;
// only cancellation from outside ends it early.
asio::awaitable<void> close_at(asio::steady_timer& limit, tcp::socket& socket) {
  for (;;) {
    auto [ec] = co_await limit.async_wait(use_tuple);
    if (!ec) break;
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  }
  error_code ignored;
  socket.close(ignored);
}

// The page's messages to the agent. When they end, both connections are cut
// without a Close frame; closing the sockets also fails the pump's pending
// operation at once.
asio::awaitable<void> browser_to_agent(WsStream& browser, WsStream& agent) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer closing(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  browser.control_callback([&closing](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) closing.expires_after(CLOSING_TIME_LIMIT);
  });
  co_await (relay_messages(browser, agent) || close_at(closing, browser.next_layer()));
  browser.control_callback();
  error_code ignored;
  browser.next_layer().close(ignored);
  agent.next_layer().close(ignored);
}

// The agent's WebSocket, or an error when it cannot be reached: a failed
// connect, a refused handshake or an answer that breaks the client checks.
asio::awaitable<error_code> connect_agent(WsStream& agent, asio::ip::address_v4 target) {
  auto [connect_ec] = co_await agent.next_layer().async_connect(tcp::endpoint(target, AGENT_WS_PORT), use_tuple);
  if (connect_ec) co_return connect_ec;
  apply_ws_settings(agent);
  // The agent sees nothing but a bare RFC 6455 request: no user agent, no
  // header of the page's.
  agent.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    req.set(http::field::connection, "Upgrade");
  }));
  websocket::response_type response;
  const std::string host = target.to_string() + ":" + std::to_string(AGENT_WS_PORT);
  auto [handshake_ec] = co_await agent.async_handshake(response, host, "/", use_tuple);
  if (handshake_ec) co_return handshake_ec;
  // No subprotocol was asked for, so an answer that selects one is invalid.
  if (response.count(http::field::sec_websocket_protocol) != 0) co_return websocket::error::upgrade_declined;
  co_return error_code{};
}

// Tells the page the agent cannot be reached: a Close frame with an empty
// payload, then the end of the connection without waiting for its reply.
asio::awaitable<void> refuse_browser(WsStream& browser) {
  auto& socket = browser.next_layer();
  // Nothing has been written on this WebSocket since the 101, so the raw
  // frame (FIN + Close, unmasked, length 0) cannot split another frame.
  static constexpr unsigned char close_frame[] = {0x88, 0x00};
  error_code ignored;
  co_await asio::async_write(socket, asio::buffer(close_frame), use_tuple);
  socket.shutdown(tcp::socket::shutdown_send, ignored);

  using namespace asio::experimental::awaitable_operators;
  auto drain = [&socket]() -> asio::awaitable<void> {
    char scratch[16 * 1024];
    std::size_t dropped = 0;
    while (dropped < REFUSAL_DRAIN_LIMIT) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), use_tuple);
      if (ec) co_return;
      dropped += n;
    }
  };
  asio::steady_timer limit(co_await asio::this_coro::executor, REFUSAL_DRAIN_TIME);
  co_await (drain() || limit.async_wait(use_tuple));
  socket.close(ignored);
}

}  // namespace

std::variant<Response, asio::ip::address_v4> handle_agent_ws(const BridgeState& state, std::string_view ip,
                                                             const RequestHead& head) {
  if (!is_origin_allowed(request_origin(head), state.allowed_origins)) return origin_refusal();
  const auto target = parse_agent_target(ip);
  if (!target) return target_refusal();
  return *target;
}

asio::awaitable<void> pump_agent_to_browser(WsStream& agent, WsStream& browser) {
  co_await relay_messages(agent, browser);
}

asio::awaitable<void> relay_agent_ws(WsStream browser, asio::ip::address_v4 target) {
  using namespace asio::experimental::awaitable_operators;
  // The page's messages wait unread in its connection until the agent is up.
  WsStream agent(tcp::socket(co_await asio::this_coro::executor));
  if (co_await connect_agent(agent, target)) {
    co_await refuse_browser(browser);
    co_return;
  }
  // The pump's end leaves the session Half-open: only the page's side ends it.
  auto pumping = run_then_idle(pump_agent_to_browser(agent, browser));
  co_await (browser_to_agent(browser, agent) || std::move(pumping));
}

}  // namespace tarnwick
