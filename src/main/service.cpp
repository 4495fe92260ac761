#include "main/service.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "common/bridge_state.hpp"
#include "common/errors.hpp"
#include "lan/http_client.hpp"
#include "main/command_line.hpp"
#include "main/link.hpp"
#include "main/router.hpp"

namespace tarnwick {

namespace {

constexpr int LISTEN_BACKLOG = 128;
constexpr auto ACCEPT_RETRY_DELAY = std::chrono::seconds(1);

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, ServiceContext context) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (!ec) {
      // Whatever ends one connection, even a fault, ends only that connection:
      // the link and the other pages go on.
      asio::co_spawn(executor, serve_connection(std::move(socket), context), [](const std::exception_ptr&) {});
      continue;
    }
    if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
        ec == asio::error::connection_aborted) {
      continue;
    }
    // Out of descriptors and the like: give the process a moment to recover.
    asio::steady_timer delay(executor, ACCEPT_RETRY_DELAY);
    co_await delay.async_wait(use_tuple);
  }
}

}  // namespace

int run_process(const std::vector<std::string>& args) {
  // A write to a closed socket must come back as an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  Settings settings = parse_command_line(args);

  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const boost::system::system_error& failure) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", io_error_text(failure.code()).c_str());
    return 1;
  }
  asio::io_context& io = *runtime;
  // Blocking calls (name resolution) run here, never on the I/O thread.
  asio::thread_pool blocking(1);

  auto [link_tx, link_rx] = make_queue(io.get_executor());
  auto state = std::make_shared<BridgeState>(std::move(settings.allowed_origins), settings.link, std::move(link_tx));
  asio::co_spawn(io, run_link(state, std::move(link_rx), blocking.get_executor()), asio::detached);

  ServiceContext context{state, std::make_shared<AgentHttpClient>(io.get_executor(), proxy_in_environment())};

  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), settings.ws_port);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(LISTEN_BACKLOG, ec);
  if (ec) {
    std::fprintf(stderr, "cannot bind 127.0.0.1:%u: %s\n", static_cast<unsigned>(settings.ws_port),
                 io_error_text(ec).c_str());
    std::fflush(stderr);
    return 1;
  }

  std::printf("tarnwick-bridge: %s \u21c4 ws://127.0.0.1:%u/  (health: /health)\n",
              link_debug_form(settings.link).c_str(), static_cast<unsigned>(settings.ws_port));
  std::fflush(stdout);

  asio::co_spawn(io, accept_loop(std::move(acceptor), std::move(context)), asio::detached);
  io.run();
  return 0;
}

}  // namespace tarnwick
