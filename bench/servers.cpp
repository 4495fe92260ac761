// The peers of the benchmarks: a UDP echo, a WebSocket echo and a small HTTP
// agent, each on one thread; and the frame-by-frame tunnel, the floor of the
// agent relay, on one thread with plain sockets and epoll.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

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


// ---- frame-by-frame tunnel ----

// Bounds of what the tunnel holds: an HTTP head, and one frame.
constexpr std::size_t MAX_HEAD = 16 * 1024;
constexpr std::size_t MAX_FRAME = 16 * 1024 * 1024;
constexpr std::size_t READ_CHUNK = 64 * 1024;

// Bytes read from one socket and not yet passed on.
struct Inbox {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(READ_CHUNK);
  std::size_t begin = 0, end = 0;

  std::size_t size() const { return end - begin; }
  const std::uint8_t* data() const { return bytes.data() + begin; }
  void consume(std::size_t n) { begin += n; }
  // One recv, with room for at least `want` bytes in all: what it returned.
  ssize_t fill(int fd, std::size_t want, int flags) {
    const std::size_t room = std::max(want, READ_CHUNK);
    if (begin + room > bytes.size()) {
      std::memmove(bytes.data(), data(), size());
      end -= begin;
      begin = 0;
      if (room > bytes.size()) bytes.resize(room);
    }
    const auto n = ::recv(fd, bytes.data() + end, bytes.size() - end, flags);
    if (n > 0) end += static_cast<std::size_t>(n);
    return n;
  }
};

bool send_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const auto sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent < 0) return false;
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

// The length of the complete WebSocket frame at the start of `in`: 0 while
// its header is incomplete, SIZE_MAX when it is over the bound.
std::size_t frame_length(const Inbox& in) {
  const std::uint8_t* p = in.data();
  const std::size_t have = in.size();
  if (have < 2) return 0;
  std::uint64_t payload = p[1] & 0x7f;
  const std::size_t extended = payload == 126 ? 2 : payload == 127 ? 8 : 0;
  const std::size_t header = 2 + extended + ((p[1] & 0x80) ? 4 : 0);
  if (have < header) return 0;
  if (extended) {
    payload = 0;
    for (std::size_t i = 0; i < extended; ++i) payload = (payload << 8) | p[2 + i];
  }
  if (payload > MAX_FRAME) return SIZE_MAX;
  return header + static_cast<std::size_t>(payload);
}

// Reads an HTTP head (up to the blank line) from `fd` into `in`, waiting for
// it; its length, or 0 when the stream ends first or the head is too long.
std::size_t read_head(int fd, Inbox& in) {
  for (;;) {
    const std::string_view seen(reinterpret_cast<const char*>(in.data()), in.size());
    if (const auto end = seen.find("\r\n\r\n"); end != std::string_view::npos) return end + 4;
    if (in.size() > MAX_HEAD || in.fill(fd, 0, 0) <= 0) return 0;
  }
}

struct Tunnel;

// One direction of a tunnel: the frames read from `from` go to `to`.
struct Direction {
  Tunnel* tunnel;
  int from, to;
  Inbox in;
};

// A page and its agent. It lives while either direction does.
struct Tunnel {
  int page, agent;
  Direction up{this, page, agent, {}}, down{this, agent, page, {}};
  int open = 2;
  Tunnel(int page_fd, int agent_fd) : page(page_fd), agent(agent_fd) {}
  ~Tunnel() {
    ::close(page);
    ::close(agent);
  }
};

// The page's upgrade request goes to the agent and the agent's answer back,
// both verbatim. Null when either side fails.
Tunnel* open_tunnel(int page, std::uint16_t upstream) {
  const int agent = ::socket(AF_INET, SOCK_STREAM, 0);
  auto tunnel = std::make_unique<Tunnel>(page, agent);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(upstream);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(page, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(agent, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::size_t request = read_head(page, tunnel->up.in);
  if (request == 0 || ::connect(agent, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !send_all(agent, tunnel->up.in.data(), request))
    return nullptr;
  tunnel->up.in.consume(request);
  const std::size_t answer = read_head(agent, tunnel->down.in);
  if (answer == 0 || !send_all(page, tunnel->down.in.data(), answer)) return nullptr;
  tunnel->down.in.consume(answer);
  return tunnel.release();
}

// Reads once from a readable `from`, then passes on each complete frame,
// unchanged, in one send that returns before the next frame is looked at. The
// end of `from` is passed on; a failure or an oversized frame cuts both
// sockets. False when the direction has ended.
bool pass_frames(Direction& d) {
  const std::size_t pending = frame_length(d.in);
  const auto n = d.in.fill(d.from, pending == SIZE_MAX ? 0 : pending, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) {
    ::shutdown(d.to, SHUT_WR);
    return false;
  }
  for (;;) {
    const std::size_t length = frame_length(d.in);
    if (length != SIZE_MAX && (length == 0 || d.in.size() < length)) return true;
    if (length == SIZE_MAX || !send_all(d.to, d.in.data(), length)) {
      ::shutdown(d.from, SHUT_RDWR);
      ::shutdown(d.to, SHUT_RDWR);
      return false;
    }
    d.in.consume(length);
  }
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

// One thread and level-triggered epoll for every tunnel; sends block, so a
// frame is out before anything else happens.
int serve_frame_relay(const Args& args) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(args.num("port", 0)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1024) != 0) {
    std::perror("listen");
    return 1;
  }
  const auto upstream = static_cast<std::uint16_t>(args.num("upstream", 8765));
  const int poller = ::epoll_create1(0);
  auto watch = [poller](int fd, void* what) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = what;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
  };
  watch(listener, nullptr);
  epoll_event events[64];
  for (;;) {
    const int ready = ::epoll_wait(poller, events, 64, -1);
    for (int i = 0; i < ready; ++i) {
      if (!events[i].data.ptr) {
        const int page = ::accept(listener, nullptr, nullptr);
        if (page < 0) continue;
        Tunnel* tunnel = open_tunnel(page, upstream);
        if (!tunnel) continue;
        watch(tunnel->page, &tunnel->up);
        watch(tunnel->agent, &tunnel->down);
        continue;
      }
      auto& direction = *static_cast<Direction*>(events[i].data.ptr);
      if (pass_frames(direction)) continue;
      ::epoll_ctl(poller, EPOLL_CTL_DEL, direction.from, nullptr);
      if (--direction.tunnel->open == 0) delete direction.tunnel;
    }
  }
}

}  // namespace bench
