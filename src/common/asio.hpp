#pragma once
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tarnwick {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using udp = boost::asio::ip::udp;
using boost::system::error_code;

// Completion token for coroutines that read errors as values.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Runs `task`, then waits until cancelled. For the side of a session whose
// end must not end the session: only the other side's end, through the
// cancellation of `a || b`, finishes it.
inline asio::awaitable<void> run_then_idle(asio::awaitable<void> task) {
  co_await std::move(task);
  asio::steady_timer idle(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await idle.async_wait(use_tuple);
}
}  // namespace tarnwick
