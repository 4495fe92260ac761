// The peers of the benchmarks: a UDP echo, a WebSocket echo and a small HTTP
// agent, each on one thread.
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdio>

#include "load_common.hpp"
#include "tool.hpp"

namespace bench {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::ip::address_v4 parse_addr(const std::string& text) {
  return asio::ip::make_address_v4(text);
}

asio::awaitable<void> ws_echo_session(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.read_message_max(128ull << 20);
  ws.auto_fragment(false);
  auto [ec] = co_await ws.async_accept(use_tuple);
  if (ec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buffer, use_tuple);
    if (rec) co_return;
    ws.binary(ws.got_binary());
    auto [wec, m] = co_await ws.async_write(buffer.data(), use_tuple);
    if (wec) co_return;
    buffer.consume(buffer.size());
  }
}

asio::awaitable<void> http_session(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  http::response<http::string_body> response(http::status::ok, 11);
  response.set(http::field::content_type, "application/json");
  response.body() = R"({"device_id":"bench-agent","name":"load"})";
  response.prepare_payload();
  for (;;) {
    http::request<http::string_body> request;
    auto [rec, n] = co_await http::async_read(socket, buffer, request, use_tuple);
    if (rec) co_return;
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    auto [wec, m] = co_await http::async_write(socket, response, use_tuple);
    if (wec || !request.keep_alive()) {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

template <class Session>
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, Session session) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (!ec) asio::co_spawn(ex, session(std::move(socket)), asio::detached);
  }
}

template <class Session>
int serve_tcp(const Args& args, Session session) {
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  const tcp::endpoint ep(parse_addr(args.get("addr", "127.0.0.1")), static_cast<std::uint16_t>(args.num("port", 0)));
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen(1024);
  asio::co_spawn(io, accept_loop(std::move(acceptor), session), asio::detached);
  asio::signal_set stop(io, SIGTERM, SIGINT);
  stop.async_wait([&](auto, int) { io.stop(); });
  io.run();
  return 0;
}

}  // namespace

int serve_udp_echo(const Args& args) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(args.num("port", 0)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("bind");
    return 1;
  }
  std::uint8_t buffer[65536];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const auto n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    ::sendto(fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

int serve_ws_echo(const Args& args) {
  return serve_tcp(args, ws_echo_session);
}
int serve_http(const Args& args) {
  return serve_tcp(args, http_session);
}

}  // namespace bench
