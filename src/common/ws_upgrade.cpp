#include "common/ws_upgrade.hpp"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>

#include <algorithm>

#include "common/text.hpp"

namespace tarnwick {

namespace {

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::optional<Response> check_upgrade(const RequestHead& head) {
  if (head.method() != http::verb::get) return text_response(405, "Request method must be `GET`");
  const auto connection = first_header(head, "connection");
  bool connection_ok = false;
  if (connection && is_valid_utf8(*connection)) {
    std::string lower(*connection);
    std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
    connection_ok = lower.find("upgrade") != std::string::npos;
  }
  if (!connection_ok) return text_response(400, "Connection header did not include 'upgrade'");
  const auto upgrade = first_header(head, "upgrade");
  if (!upgrade || !beast::iequals(*upgrade, "websocket")) {
    return text_response(400, "`Upgrade` header did not include 'websocket'");
  }
  const auto version = first_header(head, "sec-websocket-version");
  if (!version || *version != "13") {
    return text_response(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  if (!first_header(head, "sec-websocket-key")) return text_response(400, "`Sec-WebSocket-Key` header missing");
  // Only an HTTP/1.1 connection can be switched to another protocol.
  if (head.version() != 11) {
    return text_response(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  return std::nullopt;
}

std::string websocket_accept_key(std::string_view client_key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  beast::detail::sha1_context ctx;
  beast::detail::init(ctx);
  beast::detail::update(ctx, client_key.data(), client_key.size());
  beast::detail::update(ctx, guid.data(), guid.size());
  unsigned char digest[beast::detail::sha1_context::digest_size];
  beast::detail::finish(ctx, digest);
  std::string out(beast::detail::base64::encoded_size(sizeof digest), '\0');
  out.resize(beast::detail::base64::encode(out.data(), digest, sizeof digest));
  return out;
}

void apply_ws_settings(WsStream& ws) {
  ws.read_message_max(WS_MAX_MESSAGE);
  ws.write_buffer_bytes(WS_WRITE_BUFFER);
  // Whole messages go out as one frame, written straight from the caller's
  // buffer where no mask is needed.
  ws.auto_fragment(false);
}

asio::awaitable<std::optional<WsStream>> accept_upgrade(tcp::socket socket, const RequestHead& head,
                                                        beast::flat_buffer& already_read) {
  // The request has passed the rules above. Beast validates a handshake of
  // its own, stricter in places (the key's length), so it is handed a
  // canonical request and the answer carries the accept value computed from
  // the client's real key.
  const std::string accept = websocket_accept_key(*first_header(head, "sec-websocket-key"));
  std::string handshake =
      "GET / HTTP/1.1\r\nhost: bridge\r\nconnection: upgrade\r\nupgrade: websocket\r\n"
      "sec-websocket-version: 13\r\nsec-websocket-key: AAAAAAAAAAAAAAAAAAAAAA==\r\n\r\n";
  const auto extra = already_read.data();
  handshake.append(static_cast<const char*>(extra.data()), extra.size());
  already_read.consume(already_read.size());

  std::optional<WsStream> ws(std::in_place, std::move(socket));
  apply_ws_settings(*ws);
  ws->set_option(websocket::stream_base::decorator([&accept](websocket::response_type& res) {
    res.clear();
    res.insert("connection", "upgrade");
    res.insert("upgrade", "websocket");
    res.insert("sec-websocket-accept", accept);
  }));
  auto [ec] = co_await ws->async_accept(asio::buffer(handshake), use_tuple);
  if (ec) co_return std::nullopt;
  ws->set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
  co_return ws;
}

}  // namespace tarnwick
