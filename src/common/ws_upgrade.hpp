// The WebSocket upgrade rules and connection settings shared by every
// WebSocket route.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "common/http_message.hpp"

namespace tarnwick {

using WsStream = websocket::stream<tcp::socket>;

inline constexpr std::size_t WS_MAX_MESSAGE = 64 * 1024 * 1024;
inline constexpr std::size_t WS_WRITE_BUFFER = 128 * 1024;

// Empty when the request is a WebSocket upgrade this server takes; otherwise
// the refusal, from the first rule that fails.
std::optional<Response> check_upgrade(const RequestHead& head);

// The Sec-WebSocket-Accept value for a client's key.
std::string websocket_accept_key(std::string_view client_key);

// Answers 101 to a request that passed check_upgrade and returns the
// server-role WebSocket. `already_read` holds bytes the HTTP reader took from
// the socket after the request head. Empty if the hand-over fails.
asio::awaitable<std::optional<WsStream>> accept_upgrade(tcp::socket socket, const RequestHead& head,
                                                        beast::flat_buffer& already_read);

// The settings every WebSocket of this server runs with, in either role.
void apply_ws_settings(WsStream& ws);

}  // namespace tarnwick
