// Request load for the agent HTTP proxy and message load for the agent
// WebSocket relay (and for the same agent reached directly or through nginx).
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include "load_common.hpp"
#include "tool.hpp"

namespace bench {

namespace {

// With this token, co_await yields an error code and results as a tuple instead of throwing.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// All clients of one phase share one tally. They run on a single thread, so no lock is used. bad
// counts connect, write and read failures and wrong responses. Latencies are kept only when
// recording.
struct HttpTally {
  std::uint64_t ok = 0, bad = 0, connects = 0;
  std::vector<double> latencies;
};

// One keep-alive connection issuing GETs until the deadline; reconnects when
// the server ends the connection.
asio::awaitable<void> http_client(std::uint16_t port, std::string request, std::string expected_body,
                                  Clock::time_point deadline, HttpTally& tally, bool record) {
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<tcp::socket> socket;
  beast::flat_buffer buffer;
  while (Clock::now() < deadline) {
    if (!socket) {
      socket = std::make_unique<tcp::socket>(ex);
      // A failed connect counts as bad and is retried at once until the deadline.
      auto [ec] = co_await socket->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), use_tuple);
      if (ec) {
        ++tally.bad;
        socket.reset();
        continue;
      }
      socket->set_option(tcp::no_delay(true));
      // Cleared on a new connection so bytes left from the old one are not parsed as a response.
      buffer.clear();
      ++tally.connects;
    }
    // Latency spans from the write to the fully parsed response.
    const auto t0 = Clock::now();
    auto [wec, w] = co_await asio::async_write(*socket, asio::buffer(request), use_tuple);
    http::response<http::string_body> response;
    boost::system::error_code rec = wec;
    if (!wec) {
      auto [ec, n] = co_await http::async_read(*socket, buffer, response, use_tuple);
      rec = ec;
    }
    if (rec) {
      ++tally.bad;
      socket.reset();
      continue;
    }
    // Only status 200 with exactly the expected body counts as ok.
    if (response.result_int() == 200 && response.body() == expected_body) {
      ++tally.ok;
    } else {
      ++tally.bad;
    }
    if (record) tally.latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    // The connection is dropped when the server does not keep it alive; the next pass reconnects.
    if (!response.keep_alive()) socket.reset();
  }
}

HttpTally http_phase(std::uint16_t port, const std::string& request, const std::string& body, int conns, double seconds,
                     bool record) {
  // Every client runs as a coroutine on the calling thread. run() returns once each one has passed
  // the deadline, so the last request may finish a little after it.
  asio::io_context io(1);
  HttpTally tally;
  // Converts fractional seconds to Clock's units; for example, 0.3 becomes 300 ms.
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < conns; ++i)
    asio::co_spawn(io, http_client(port, request, body, deadline, tally, record), asio::detached);
  io.run();
  return tally;
}

// No millions tier here: 1,500,000 prints as "1500.0k".
std::string rate_text(double per_second) {
  if (per_second >= 1e3) return fmt("%.1fk", per_second / 1e3);
  return fmt("%.0f", per_second);
}

std::unique_ptr<Child> start_sut(const Args& args) {
  // With no command, an already running server is measured. CPU and RSS columns then show "-" or
  // 0.
  if (args.command.empty()) return nullptr;
  return std::make_unique<Child>(args.command);
}

// ---- relay ----

struct EchoResult {
  // rate is unique messages per second of the windowed run. cpu_us is the system under test's CPU
  // µs per unique message.
  double rate = 0, cpu_us = 0;
  Percentiles rtt;
  std::string problems;
};

// Round trips and windowed throughput of checked messages of one size.
EchoResult echo_run(std::uint16_t port, const std::string& target, const std::string& origin, std::size_t size,
                    Child* sut) {
  EchoResult r;
  Payloads payloads(size);
  std::vector<std::uint8_t> msg(size);
  Page page;
  std::string error;
  if (!page.open(port, target, origin, &error)) {
    r.problems = "open: " + error;
    return r;
  }
  auto read_one = [&](Checker& c) {
    boost::system::error_code ec;
    page.ws.read(page.buffer, ec);
    if (ec) return false;
    c.accept(payloads, static_cast<const std::uint8_t*>(page.buffer.cdata().data()), page.buffer.size());
    page.buffer.consume(page.buffer.size());
    return true;
  };
  auto write_one = [&](std::uint64_t seq) {
    payloads.fill(msg.data(), seq);
    boost::system::error_code ec;
    page.ws.write(asio::buffer(msg), ec);
    return !ec;
  };
  // Above 4 KiB, the run shrinks: 2,000 round trips instead of 10,000, 20,000 messages instead of
  // 200,000, and a window of 8 instead of 64.
  const bool large = size > 4096;
  // Round trips, one message at a time.
  const std::uint64_t rtt_count = large ? 2000 : 10000;
  Checker rc(rtt_count);
  std::vector<double> samples;
  const auto rtt_deadline = Clock::now() + std::chrono::seconds(6);
  // Stops at 6 s, or at the first failed write or read.
  for (std::uint64_t seq = 0; seq < rtt_count && Clock::now() < rtt_deadline; ++seq) {
    const auto t0 = Clock::now();
    if (!write_one(seq) || !read_one(rc)) break;
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  if (!rc.clean()) r.problems += "rtt: " + rc.summary() + "; ";
  r.rtt = percentiles(std::move(samples));

  // Throughput with a window of messages in flight.
  const std::uint64_t count = large ? 20000 : 200000;
  const std::uint64_t window = large ? 8 : 64;
  Checker flow(count);
  const double cpu0 = sut ? tree_cpu_seconds(sut->pid()) : 0;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(8);
  std::uint64_t sent = 0;
  // The window is filled first. After that, each message read lets one more go until count is sent
  // or 8 s pass, and then the remainder drains.
  for (; sent < window; ++sent) write_one(sent);
  while (flow.unique + flow.corrupt + flow.duplicated + flow.extra < sent) {
    if (!read_one(flow)) break;
    if (sent < count && Clock::now() < deadline) write_one(sent++);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Divides by at least 1, so a run with nothing back gives total CPU µs rather than dividing by
  // zero.
  if (sut)
    r.cpu_us =
        (tree_cpu_seconds(sut->pid()) - cpu0) * 1e6 / static_cast<double>(std::max<std::uint64_t>(1, flow.unique));
  if (!flow.clean() || flow.unique != sent) {
    r.problems += fmt("flow: %llu of %llu back; ", static_cast<unsigned long long>(flow.unique),
                      static_cast<unsigned long long>(sent));
    if (!flow.clean()) r.problems += flow.summary() + "; ";
  }
  r.rate = static_cast<double>(flow.unique) / seconds;
  return r;
}

// Many sessions, each with one 280-byte message in flight, for a fixed time.
asio::awaitable<void> fair_session(std::uint16_t port, std::string target, std::string origin, Clock::time_point start,
                                   Clock::time_point deadline, std::uint64_t& count, bool& failed) {
  auto ex = co_await asio::this_coro::executor;
  websocket::stream<tcp::socket> ws(ex);
  // Each session connects and does its own handshake. A failure sets the shared failed flag and
  // ends only that session.
  auto [cec] = co_await ws.next_layer().async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), use_tuple);
  if (cec) {
    failed = true;
    co_return;
  }
  ws.next_layer().set_option(tcp::no_delay(true));
  // Drops the User-Agent header and sets Origin only when one was given.
  ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    if (!origin.empty()) req.set(http::field::origin, origin);
  }));
  ws.binary(true);
  auto [hec] = co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), target, use_tuple);
  if (hec) {
    failed = true;
    co_return;
  }
  // Everyone starts together.
  asio::steady_timer gate(ex, start);
  // Waits for the common start time so all sessions measure the same span. One that finishes its
  // handshake later starts at once.
  co_await gate.async_wait(use_tuple);
  Payloads payloads(280);
  std::vector<std::uint8_t> msg(280);
  beast::flat_buffer buffer;
  std::uint64_t seq = 0;
  while (Clock::now() < deadline) {
    payloads.fill(msg.data(), seq);
    auto [wec, w] = co_await ws.async_write(asio::buffer(msg), use_tuple);
    if (wec) break;
    auto [rec, n] = co_await ws.async_read(buffer, use_tuple);
    if (rec) break;
    std::uint64_t back;
    // The echo must match this session's current sequence; anything else marks failure and ends
    // the session.
    if (!payloads.check(static_cast<const std::uint8_t*>(buffer.cdata().data()), buffer.size(), back) || back != seq) {
      failed = true;
      break;
    }
    buffer.consume(buffer.size());
    ++seq;
    ++count;
  }
  beast::error_code ignored;
  // Closes the TCP socket without a WebSocket close frame.
  ws.next_layer().close(ignored);
}

}  // namespace

int run_http(const Args& args) {
  const std::string name = args.get("name", "http");
  const auto port = static_cast<std::uint16_t>(args.num("port", 0));
  const std::string target = args.get("target", "/");
  const std::string origin = args.get("origin");
  const double seconds = static_cast<double>(args.num("seconds", 3));
  const int conns = static_cast<int>(args.num("conns", 8));
  auto sut = start_sut(args);
  if (!wait_for_port(port, std::chrono::seconds(10))) {
    std::fprintf(stderr, "%s: nothing on port %u\n", name.c_str(), port);
    return 1;
  }
  // HTTP/1.1 keeps connections alive by default, so each client reuses its socket.
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!origin.empty()) request += "Origin: " + origin + "\r\n";
  request += "Accept: application/json\r\n\r\n";
  const std::string body = R"({"device_id":"bench-agent","name":"load"})";

  // A short warm-up whose results are discarded.
  http_phase(port, request, body, conns, 0.3, false);  // warm-up
  // CPU is charged to the many-connection phase only.
  const double cpu0 = sut ? tree_cpu_seconds(sut->pid()) : 0;
  const auto many = http_phase(port, request, body, conns, seconds, false);
  const double cpu = sut ? tree_cpu_seconds(sut->pid()) - cpu0 : 0;
  // Latency comes from a separate single-connection phase, so queueing across connections does not
  // inflate it.
  const auto one = http_phase(port, request, body, 1, seconds, true);
  const auto lat = percentiles(one.latencies);
  const long rss = sut ? tree_rss_kib(sut->pid()) : 0;
  std::string problems;
  if (many.bad || one.bad) problems = fmt("%llu failed", static_cast<unsigned long long>(many.bad + one.bad));
  const std::string cpu_cell =
      sut ? fmt("%.1f", cpu * 1e6 / static_cast<double>(std::max<std::uint64_t>(1, many.ok))) : "-";
  std::printf("| %s | %s | %.0f | %.0f | %s | %.1f | %llu | %s |\n", name.c_str(),
              rate_text(static_cast<double>(many.ok) / seconds).c_str(), lat.p50_us, lat.p99_us, cpu_cell.c_str(),
              rss / 1024.0, static_cast<unsigned long long>(many.connects), problems.empty() ? "ok" : problems.c_str());
  std::fflush(stdout);
  return 0;
}

int run_relay(const Args& args) {
  const std::string name = args.get("name", "relay");
  const auto port = static_cast<std::uint16_t>(args.num("port", 0));
  const std::string target = args.get("target", "/");
  const std::string origin = args.get("origin");
  const int sessions = static_cast<int>(args.num("sessions", 300));
  const double fair_seconds = static_cast<double>(args.num("fair-seconds", 3));
  auto sut = start_sut(args);
  if (!wait_for_port(port, std::chrono::seconds(10))) {
    std::fprintf(stderr, "%s: nothing on port %u\n", name.c_str(), port);
    return 1;
  }
  std::string problems;
  // 280-byte messages first, then 64 KiB, both on the same target.
  const auto small = echo_run(port, target, origin, 280, sut.get());
  const auto large = echo_run(port, target, origin, 64 * 1024, sut.get());
  if (!small.problems.empty()) problems += "280 B " + small.problems;
  if (!large.problems.empty()) problems += "64 KiB " + large.problems;

  // Fairness across many sessions sharing the one thread.
  std::vector<std::uint64_t> counts(static_cast<std::size_t>(sessions), 0);
  bool failed = false;
  {
    asio::io_context io(1);
    // The 3 s gap lets every handshake finish before the timed span begins.
    const auto start = Clock::now() + std::chrono::seconds(3);
    const auto deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(fair_seconds));
    for (auto& c : counts)
      asio::co_spawn(io, fair_session(port, target, origin, start, deadline, c, failed), asio::detached);
    io.run();
  }
  std::vector<double> rates;
  double sum = 0, sum_sq = 0;
  for (auto c : counts) {
    const double r = static_cast<double>(c) / fair_seconds;
    rates.push_back(r);
    sum += r;
    sum_sq += r * r;
  }
  std::sort(rates.begin(), rates.end());
  // Jain's index (Σr)² / (n·Σr²) is 1 when all rates are equal. It falls to 1/n when one session
  // gets everything; for 300 sessions that is about 0.003.
  const double jain = sum_sq > 0 ? sum * sum / (static_cast<double>(rates.size()) * sum_sq) : 0;
  if (failed) problems += "some sessions failed; ";
  auto cpu_cell = [&](const EchoResult& r) { return sut ? fmt("%.1f", r.cpu_us) : std::string("-"); };
  std::printf("| %s | %s | %.0f | %.0f | %s | %s | %.0f | %.0f | %s | %s | %.0f | %.0f / %.0f / %.0f | %.3f | %s |\n",
              name.c_str(), rate_text(small.rate).c_str(), small.rtt.p50_us, small.rtt.p99_us, cpu_cell(small).c_str(),
              rate_text(large.rate).c_str(), large.rtt.p50_us, large.rtt.p99_us, cpu_cell(large).c_str(),
              fmt("%d", sessions).c_str(), sum, rates.front(), rates[rates.size() / 2], rates.back(), jain,
              problems.empty() ? "ok" : problems.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace bench
