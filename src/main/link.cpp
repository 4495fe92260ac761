#include "main/link.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdio>
#include <cstdlib>

#include "common/errors.hpp"
#include "main/command_line.hpp"

namespace tarnwick {

using namespace asio::experimental::awaitable_operators;

void deliver_to_client(BridgeState& state, std::span<const std::uint8_t> bytes) {
  state.rx_packets.fetch_add(1, std::memory_order_relaxed);
  // No copy is made when nobody would receive it.
  if (state.ws_feed && state.ws_feed->receiver_alive()) state.ws_feed->send(ByteBuffer(bytes.begin(), bytes.end()));
}

namespace {

// Datagrams taken in one go before other tasks get their turn.
constexpr int UDP_BATCH = 64;

// ---- UDP ----

asio::awaitable<void> udp_receiver(udp::socket& socket, std::optional<udp::endpoint>& udp_peer, BridgeState& state) {
  std::array<std::uint8_t, LINK_READ_BUFFER> buffer{};
  socket.non_blocking(true);
  for (;;) {
    // Take what the socket holds without a round trip through the event loop
    // per datagram; wait for readiness only when it is empty, and let other
    // tasks run after a batch.
    for (int batch = 0; batch < UDP_BATCH; ++batch) {
      udp::endpoint sender;
      error_code ec;
      // A longer datagram is cut to the buffer's size.
      const std::size_t n = socket.receive_from(asio::buffer(buffer), sender, 0, ec);
      if (ec == asio::error::would_block) break;
      if (ec) continue;
      udp_peer = sender;
      deliver_to_client(state, std::span(buffer.data(), n));
    }
    auto [ec] = co_await socket.async_wait(udp::socket::wait_read, use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
  }
}

asio::awaitable<void> udp_sender(udp::socket& socket, const std::optional<udp::endpoint>& udp_peer,
                                 QueueReceiver& link_rx) {
  for (;;) {
    auto buffer = co_await link_rx.receive();
    if (!buffer) co_return;
    // Nobody to send to before the first datagram has arrived.
    if (!udp_peer) continue;
    co_await socket.async_send_to(asio::buffer(*buffer), *udp_peer, use_tuple);
  }
}

asio::awaitable<void> run_udp_link(BridgeState& state, std::uint16_t port, QueueReceiver link_rx) {
  udp::socket socket(co_await asio::this_coro::executor);
  error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
  if (ec) {
    std::fprintf(stderr, "cannot bind UDP %u: %s\n", static_cast<unsigned>(port), io_error_text(ec).c_str());
    std::fflush(stderr);
    std::exit(1);
  }
  // Replies go to whoever sent the most recent datagram.
  std::optional<udp::endpoint> udp_peer;
  co_await (udp_receiver(socket, udp_peer, state) || udp_sender(socket, udp_peer, link_rx));
}

// ---- TCP ----

asio::awaitable<void> tcp_reader(tcp::socket& socket, BridgeState& state) {
  std::array<std::uint8_t, LINK_READ_BUFFER> buffer{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec) co_return;
    deliver_to_client(state, std::span(buffer.data(), n));
  }
}

asio::awaitable<void> tcp_writer(tcp::socket& socket, QueueReceiver& link_rx) {
  for (;;) {
    auto buffer = co_await link_rx.receive();
    if (!buffer) co_return;
    if (buffer->empty()) continue;
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(*buffer), use_tuple);
    if (ec) co_return;
  }
}

struct Connected {
  std::optional<tcp::socket> socket;
  std::string error;
};

asio::awaitable<ResolvedEndpoint> resolve_in_pool(std::string endpoint_text) {
  co_return resolve_endpoint(endpoint_text);
}

asio::awaitable<Connected> connect_tcp(const std::string& endpoint_text, BlockingExecutor blocking) {
  // Name resolution blocks: it runs on a thread of its own, never on the I/O
  // thread. (A coroutine function, not a lambda: GCC 12 destroys a lambda
  // temporary inside a co_await expression twice.)
  auto resolving = resolve_in_pool(endpoint_text);
  ResolvedEndpoint resolved = co_await asio::co_spawn(blocking, std::move(resolving), asio::use_awaitable);
  if (resolved.endpoints.empty()) co_return Connected{std::nullopt, std::move(resolved.error)};
  const auto executor = co_await asio::this_coro::executor;
  error_code last;
  for (const auto& endpoint : resolved.endpoints) {
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
    if (!ec) co_return Connected{std::move(socket), {}};
    last = ec;
  }
  co_return Connected{std::nullopt, io_error_text(last)};
}

asio::awaitable<void> run_tcp_link(BridgeState& state, std::string endpoint_text, QueueReceiver link_rx,
                                   BlockingExecutor blocking) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    Connected connected = co_await connect_tcp(endpoint_text, blocking);
    if (!connected.socket) {
      std::fprintf(stderr, "tcp connect %s: %s; retrying in 3 s\n", endpoint_text.c_str(), connected.error.c_str());
      std::fflush(stderr);
      asio::steady_timer delay(executor, TCP_RETRY_DELAY);
      co_await delay.async_wait(use_tuple);
      continue;
    }
    tcp::socket& socket = *connected.socket;
    // Whichever direction ends first gives the connection up: a failed write,
    // or the server closing the stream. Buffers not yet taken from the link
    // queue wait there for the next connection.
    co_await (tcp_reader(socket, state) || tcp_writer(socket, link_rx));
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
  }
}

}  // namespace

ResolvedEndpoint resolve_endpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return {{}, "invalid socket address"};
  const auto port = parse_port(std::string_view(text).substr(colon + 1));
  if (!port) return {{}, "invalid port value"};
  std::string host = text.substr(0, colon);
  // "[::1]:5760": a bracketed IPv6 literal.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    error_code ec;
    const auto v6 = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    if (!ec) return {{tcp::endpoint(v6, *port)}, {}};
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return {{}, io_error_text(error_code(errno, boost::system::system_category()))};
    return {{}, std::string("failed to lookup address information: ") + ::gai_strerror(rc)};
  }
  ResolvedEndpoint result;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      result.endpoints.emplace_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), *port);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
      result.endpoints.emplace_back(asio::ip::address_v6(bytes, sin6->sin6_scope_id), *port);
    }
  }
  ::freeaddrinfo(found);
  if (result.endpoints.empty()) result.error = "could not resolve to any address";
  return result;
}

asio::awaitable<void> run_link(std::shared_ptr<BridgeState> state, QueueReceiver link_rx, BlockingExecutor blocking) {
  if (const auto* udp_link = std::get_if<UdpLink>(&state->link)) {
    co_await run_udp_link(*state, udp_link->port, std::move(link_rx));
  } else {
    co_await run_tcp_link(*state, std::get<TcpLink>(state->link).endpoint, std::move(link_rx), blocking);
  }
}

}  // namespace tarnwick
