#include <sys/socket.h>

#include <boost/optional.hpp>
#include <cerrno>

#include "lan/http_transport.hpp"

namespace tarnwick {

namespace {

// The largest answer head taken from an agent (libcurl's limit for one header).
constexpr std::uint32_t MAX_RESPONSE_HEAD = 100 * 1024;
constexpr std::size_t READ_CHUNK = 8 * 1024;

std::string request_head(const Exchange& exchange, bool with_body) {
  std::string head;
  head.reserve(256);
  head += exchange.method;
  head += ' ';
  head += exchange.url.target;
  head += " HTTP/1.1\r\nHost: ";
  head += exchange.url.host;
  if (exchange.url.port != 80) head.append(":").append(std::to_string(exchange.url.port));
  head += "\r\n";
  bool has_accept = false;
  for (const auto& [name, value] : exchange.headers) has_accept = has_accept || beast::iequals(name, "accept");
  if (!has_accept) head += "Accept: */*\r\n";
  for (const auto& [name, value] : exchange.headers) {
    if (!header_is_clean(name) || !header_is_clean(value)) continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (with_body) head.append("Content-Length: ").append(std::to_string(exchange.body.size())).append("\r\n");
  head += "\r\n";
  return head;
}

// Where the head at the start of `data` ends (just past its blank line), or
// npos while it is incomplete. Lines may end in LF alone.
std::size_t head_end(std::string_view data) {
  for (auto lf = data.find('\n'); lf != std::string_view::npos; lf = data.find('\n', lf + 1)) {
    auto next = lf + 1;
    if (next < data.size() && data[next] == '\r') ++next;
    if (next < data.size() && data[next] == '\n') return next + 1;
  }
  return std::string_view::npos;
}

// Reads one answer head into the front of `buffer`, as the HTTP parser will
// take it. Agents are small devices whose heads are not always strict: lines
// may end in LF alone and values may hold control bytes. The parser refuses
// both, so lines are given CRLF endings and control bytes become blanks for
// it, while the values we use are taken from the head as it came.
asio::awaitable<error_code> read_head(tcp::socket& socket, beast::flat_buffer& buffer, HeadValues& values) {
  std::size_t end = std::string_view::npos;
  for (;;) {
    const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    end = head_end(data);
    if (end != std::string_view::npos) break;
    if (buffer.size() >= MAX_RESPONSE_HEAD) co_return http::error::header_limit;
    const auto room = std::min<std::size_t>(READ_CHUNK, MAX_RESPONSE_HEAD - buffer.size());
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(room), use_tuple);
    if (ec) co_return ec;
    buffer.commit(n);
  }

  const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  std::string head;
  head.reserve(end + 64);
  values = {};
  bool status_line = true;
  for (std::string_view rest = data.substr(0, end); !rest.empty();) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!status_line) note_header_line(line, values);
    status_line = false;
    for (const char c : line) {
      const auto byte = static_cast<unsigned char>(c);
      head += (byte < 0x20 && byte != '\t') || byte == 0x7F ? ' ' : c;
    }
    head += "\r\n";
  }
  head += data.substr(end);
  buffer.consume(buffer.size());
  const auto size = head.size();
  asio::buffer_copy(buffer.prepare(size), asio::buffer(head));
  buffer.commit(size);
  co_return error_code{};
}

// Starts the connection without waiting for it to be up: the request is then
// written at once. When the handshake is already done (loopback, a quick
// LAN), that write goes out without a wait for writability and the checks
// that follow it; otherwise it waits as a connect would, and a connection that
// fails makes the write fail.
error_code start_connect(tcp::socket& socket, const tcp::endpoint& endpoint) {
  error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return ec;
  if (::connect(socket.native_handle(), endpoint.data(), endpoint.size()) == 0) return {};
  // A non-blocking connect goes on in the background after EINTR too.
  if (errno == EINPROGRESS || errno == EINTR) return {};
  return {errno, asio::error::get_system_category()};
}

}  // namespace

asio::awaitable<ExchangeResult> exchange_directly(const Exchange& exchange) {
  ExchangeResult result;
  error_code ec;
  // Every URL that gets here has passed the target gate: a literal IPv4 host.
  const auto address = asio::ip::make_address_v4(exchange.url.host, ec);
  if (ec) co_return result;

  const auto executor = co_await asio::this_coro::executor;
  // One limit for the whole exchange: when it runs out, closing the socket
  // fails whatever step is under way. The wait shares the socket because its
  // handler may already be queued when this frame ends.
  const auto shared_socket = std::make_shared<tcp::socket>(executor);
  tcp::socket& socket = *shared_socket;
  asio::steady_timer limit(executor, exchange.time_limit);
  limit.async_wait([shared_socket](error_code wait_ec) {
    if (wait_ec) return;
    error_code ignored;
    shared_socket->close(ignored);
  });

  if (start_connect(socket, tcp::endpoint(address, exchange.url.port))) co_return result;
  const bool with_body = sends_body(exchange.method, exchange.body);
  const std::string head = request_head(exchange, with_body);
  const std::array<asio::const_buffer, 2> request{asio::buffer(head),
                                                  with_body ? asio::buffer(exchange.body) : asio::const_buffer()};
  auto [write_ec, written] = co_await asio::async_write(socket, request, use_tuple);
  if (write_ec) co_return result;

  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> parser;
  HeadValues values;
  // 1xx answers come before the real one.
  do {
    parser.emplace();
    parser->header_limit(MAX_RESPONSE_HEAD);
    parser->body_limit(exchange.max_response_body ? boost::optional<std::uint64_t>(*exchange.max_response_body)
                                                  : boost::none);
    if (exchange.method == "HEAD") parser->skip(true);
    const error_code head_ec = co_await read_head(socket, buffer, values);
    if (head_ec) co_return result;
    auto [parse_ec, parsed] = co_await http::async_read_header(socket, buffer, *parser, use_tuple);
    if (parse_ec) co_return result;
  } while (parser->get().result_int() < 200);

  result.head_done = true;
  result.response.status = parser->get().result_int();
  result.response.content_type = std::move(values.content_type);
  if (is_redirect(result.response.status)) result.location = std::move(values.location);
  if (!parser->is_done()) {
    auto [body_ec, body_bytes] = co_await http::async_read(socket, buffer, *parser, use_tuple);
    if (body_ec) {
      result.response.body_complete = false;
      co_return result;
    }
  }
  result.response.body = std::move(parser->get().body());
  co_return result;
}

}  // namespace tarnwick
