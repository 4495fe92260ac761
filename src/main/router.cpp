#include "main/router.hpp"

#include <chrono>

#include "common/errors.hpp"
#include "common/http_message.hpp"
#include "common/text.hpp"
#include "common/ws_upgrade.hpp"
#include "lan/access_policy.hpp"
#include "lan/agent_proxy.hpp"
#include "lan/agent_relay.hpp"
#include "lan/discovery.hpp"
#include "main/bridge_client.hpp"
#include "main/health.hpp"

namespace tarnwick {

namespace {

// Largest request head (request line and headers) accepted.
constexpr std::uint32_t MAX_REQUEST_HEAD = 64 * 1024;
// How long a connection may take to send a request head, idle keep-alive
// time included.
constexpr auto REQUEST_HEAD_TIMEOUT = std::chrono::seconds(60);
// A request body no handler asked for is read and dropped up to this size, so
// that the connection can serve the next request; a larger one closes it.
constexpr std::uint64_t MAX_SKIPPED_BODY = 1024 * 1024;
// Before a connection is closed, what the client is still sending is read and
// dropped for at most this long, so that it can read the answer before the
// connection goes away.
constexpr auto LINGER_TIME = std::chrono::seconds(2);
constexpr std::size_t LINGER_BYTES = 64 * 1024 * 1024;

constexpr std::string_view GET_ONLY = "GET,HEAD";
constexpr std::string_view AGENT_METHODS = "GET,HEAD,POST,PUT,DELETE,OPTIONS";

bool is_get(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

RouteMatch get_only(Route route, std::string_view method) {
  RouteMatch m;
  m.route = route;
  m.allow = GET_ONLY;
  m.kind = is_get(method) ? RouteMatch::Kind::Found : RouteMatch::Kind::MethodNotAllowed;
  return m;
}

}  // namespace

RouteMatch match_route(std::string_view method, std::string_view path) {
  if (path == "/health") return get_only(Route::Health, method);
  if (path == "/") return get_only(Route::Bridge, method);
  if (path == "/agents") return get_only(Route::Agents, method);

  constexpr std::string_view ws_prefix = "/agent-ws/";
  if (path.starts_with(ws_prefix)) {
    const auto ip = path.substr(ws_prefix.size());
    if (ip.empty() || ip.find('/') != std::string_view::npos) return {};
    RouteMatch m = get_only(Route::AgentWs, method);
    m.ip = ip;
    return m;
  }

  constexpr std::string_view agent_prefix = "/agent/";
  if (path.starts_with(agent_prefix)) {
    const auto rest = path.substr(agent_prefix.size());
    const auto slash = rest.find('/');
    if (slash == 0 || slash == std::string_view::npos || slash + 1 == rest.size()) return {};
    RouteMatch m;
    m.ip = rest.substr(0, slash);
    m.path = rest.substr(slash + 1);
    m.allow = AGENT_METHODS;
    m.kind = RouteMatch::Kind::Found;
    if (is_get(method) || method == "POST" || method == "PUT" || method == "DELETE") {
      m.route = Route::AgentRequest;
    } else if (method == "OPTIONS") {
      m.route = Route::AgentPreflight;
    } else {
      m.kind = RouteMatch::Kind::MethodNotAllowed;
    }
    return m;
  }
  return {};
}

namespace {

using RequestParser = http::request_parser<http::string_body>;

// Closes the connection after the client has had a chance to read the
// answer: closing with unread data would reset the connection and could
// destroy the answer in flight.
asio::awaitable<void> close_gracefully(beast::tcp_stream& stream) {
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(LINGER_TIME);
  std::array<char, 16 * 1024> sink;
  for (std::size_t total = 0; total < LINGER_BYTES;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) break;
    total += n;
  }
  stream.socket().close(ignored);
}

// The answer to a request the parser could not read.
std::optional<Response> parse_error_response(const error_code& ec) {
  if (ec == http::error::header_limit) return Response{431, {}, {}};
  if (ec.category() == http::make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
      ec != http::error::partial_message) {
    return Response{400, {}, {}};
  }
  return std::nullopt;
}

struct Target {
  std::string_view path;
  std::optional<std::string_view> query;
};

Target split_target(std::string_view target) {
  // Absolute form (http://host/path) carries the path after the authority.
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const auto authority = target.find("//") + 2;
    const auto slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.starts_with('?')) return {"/", target.substr(1)};
  }
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return {target, std::nullopt};
  return {target.substr(0, mark), target.substr(mark + 1)};
}

// Percent-decodes a path parameter; the refusal names the parameter whose
// bytes are not UTF-8 once decoded.
std::optional<std::string> decode_param(std::string_view raw, std::string_view name, Response& refusal) {
  std::string decoded = percent_decode(raw);
  if (is_valid_utf8(decoded)) return decoded;
  refusal = text_response(400, "Invalid URL: Invalid UTF-8 in `" + std::string(name) + "`");
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, ServiceContext context) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  const BridgeState& state = *context.state;

  for (;;) {
    auto parser = std::make_unique<RequestParser>();
    parser->header_limit(MAX_REQUEST_HEAD);
    // Bodies are limited per route when a handler reads them.
    parser->body_limit(boost::none);
    stream.expires_after(REQUEST_HEAD_TIMEOUT);
    auto [read_ec, head_bytes] = co_await http::async_read_header(stream, buffer, *parser, use_tuple);
    if (read_ec) {
      // HTTP/2 is not spoken: a connection that opens with its preface is closed.
      const auto seen = buffer.cdata();
      const std::string_view start(static_cast<const char*>(seen.data()), std::min<std::size_t>(seen.size(), 14));
      if (start == std::string_view("PRI * HTTP/2.0").substr(0, start.size()) && !start.empty()) co_return;
      if (auto answer = parse_error_response(read_ec)) {
        const std::string bytes = serialize_response(*answer, false, 11, false);
        co_await asio::async_write(stream, asio::buffer(bytes), use_tuple);
        co_await close_gracefully(stream);
      }
      co_return;
    }
    stream.expires_never();
    const auto& head = parser->get();
    if (head.version() != 10 && head.version() != 11) co_return;

    const auto [path, query] = split_target(head.target());
    const RouteMatch match = match_route(head.method_string(), path);
    const bool head_only = head.method() == http::verb::head;

    bool body_requested = false;
    BodyReader read_body = [&](std::size_t limit) -> asio::awaitable<std::optional<std::string>> {
      body_requested = true;
      if (parser->is_done()) co_return std::string();
      if (const auto length = parser->content_length(); length && *length > limit) co_return std::nullopt;
      if (const auto expect = first_header(head, "expect"); expect && beast::iequals(*expect, "100-continue")) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(go_on), use_tuple);
        if (ec) co_return std::nullopt;
      }
      parser->body_limit(limit);
      auto [ec, n] = co_await http::async_read(stream, buffer, *parser, use_tuple);
      if (ec) co_return std::nullopt;
      co_return std::move(parser->get().body());
    };

    Response response;
    Response refusal;
    switch (match.kind) {
      case RouteMatch::Kind::NotFound:
        response = Response{404, {}, {}};
        break;
      case RouteMatch::Kind::MethodNotAllowed:
        response = Response{405, {{"allow", std::string(match.allow)}}, {}};
        break;
      case RouteMatch::Kind::Found:
        switch (match.route) {
          case Route::Health:
            response = health(state);
            break;
          case Route::Agents:
            response = co_await list_agents(state, *context.agent_client, head);
            break;
          case Route::AgentPreflight:
            response = agent_preflight(state, head);
            break;
          case Route::AgentRequest: {
            const auto ip = decode_param(match.ip, "ip", refusal);
            const auto agent_path = ip ? decode_param(match.path, "path", refusal) : std::nullopt;
            if (!ip || !agent_path) {
              response = std::move(refusal);
              break;
            }
            response =
                co_await proxy_agent_request(state, *context.agent_client, *ip, *agent_path, query, head, read_body);
            break;
          }
          case Route::Bridge:
          case Route::AgentWs: {
            std::optional<std::string> ip;
            if (match.route == Route::AgentWs) {
              ip = decode_param(match.ip, "ip", refusal);
              if (!ip) {
                response = std::move(refusal);
                break;
              }
            }
            if (auto upgrade_refusal = check_upgrade(head)) {
              response = std::move(*upgrade_refusal);
              break;
            }
            std::optional<asio::ip::address_v4> agent;
            if (ip) {
              auto gate = handle_agent_ws(state, *ip, head);
              if (auto* refused = std::get_if<Response>(&gate)) {
                response = std::move(*refused);
                break;
              }
              agent = std::get<asio::ip::address_v4>(gate);
            } else if (first_header(head, "origin") &&
                       !is_origin_allowed(request_origin(head), state.allowed_origins)) {
              // A page of any web site may open a WebSocket to 127.0.0.1: only
              // pages of allowed origins may reach the vehicle. Programs that
              // send no origin at all are not web pages and are let through.
              response = origin_refusal();
              break;
            }
            auto ws = co_await accept_upgrade(stream.release_socket(), head, buffer);
            parser.reset();
            buffer = beast::flat_buffer();
            if (!ws) co_return;
            if (agent) {
              co_await relay_agent_ws(std::move(*ws), *agent);
            } else {
              co_await serve_client(std::move(*ws), context.state);
            }
            co_return;
          }
        }
    }

    const bool keep_alive = head.keep_alive();
    const std::string bytes = serialize_response(response, head_only, head.version(), keep_alive);
    auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(bytes), use_tuple);
    if (write_ec) co_return;

    bool reusable = keep_alive;
    if (!parser->is_done()) {
      // A body that was refused or never asked for is still on its way.
      const auto length = parser->content_length();
      if (body_requested || !length || *length > MAX_SKIPPED_BODY) {
        reusable = false;
      } else {
        parser->body_limit(MAX_SKIPPED_BODY);
        auto [ec, n] = co_await http::async_read(stream, buffer, *parser, use_tuple);
        if (ec) reusable = false;
      }
    }
    if (!reusable) {
      co_await close_gracefully(stream);
      co_return;
    }
  }
}

}  // namespace tarnwick
