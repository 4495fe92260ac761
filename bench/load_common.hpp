// Shared pieces of the load tool: checked message payloads, process
// accounting from /proc, the system under test as a child process, and
// statistics.
#pragma once
#include <sys/types.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using udp = boost::asio::ip::udp;
using Clock = std::chrono::steady_clock;

// ---- checked payloads ----
// Every message carries its sequence number twice (plain and scrambled) and a
// body drawn from a fixed pattern at an offset given by the sequence number,
// so that loss, duplication, reordering and corruption all show.
inline constexpr std::size_t HEADER = 16;
inline constexpr std::uint64_t SCRAMBLE = 0x9e3779b97f4a7c15ull;
inline constexpr std::uint64_t SENTINEL = ~0ull;

class Payloads {
 public:
  explicit Payloads(std::size_t size);
  std::size_t size() const { return size_; }
  // Writes message `seq` into `out` (size() bytes).
  void fill(std::uint8_t* out, std::uint64_t seq) const;
  // The sequence number of a well-formed message, or nothing.
  bool check(const std::uint8_t* data, std::size_t n, std::uint64_t& seq) const;

 private:
  std::size_t size_;
  std::vector<std::uint8_t> pattern_;
};

// Tally of one receiving side.
class Checker {
 public:
  explicit Checker(std::uint64_t expected) : seen_(expected, false), expected_(expected) {}
  void accept(const Payloads& p, const std::uint8_t* data, std::size_t n);
  std::uint64_t unique = 0, duplicated = 0, reordered = 0, corrupt = 0, extra = 0;
  std::uint64_t lost() const { return expected_ - unique; }
  bool clean() const { return duplicated == 0 && reordered == 0 && corrupt == 0 && extra == 0; }
  std::string summary() const;

 private:
  std::vector<bool> seen_;
  std::uint64_t expected_;
  std::uint64_t highest_ = 0;
  bool any_ = false;
};

// ---- process accounting ----
std::vector<pid_t> process_tree(pid_t root);
// utime+stime of the live processes of the tree plus what their reaped
// children used, in seconds.
double tree_cpu_seconds(pid_t root);
// Resident memory of the tree in KiB: VmRSS of a lone process, the sum of
// proportional shares (Pss) when there are several.
long tree_rss_kib(pid_t root);

// ---- the system under test ----
// Starts `argv` in a process group of its own that dies with this tool.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, bool quiet = true);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  bool alive();
  void stop();

 private:
  pid_t pid_ = -1;
};

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit);

// ---- statistics ----
struct Percentiles {
  double p50_us = 0, p99_us = 0;
};
Percentiles percentiles(std::vector<double> samples_us);

// ---- a WebSocket page (synchronous, one per thread) ----
struct Page {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  // Connects to ws://127.0.0.1:port<target>, with an Origin header when given.
  bool open(std::uint16_t port, const std::string& target, const std::string& origin, std::string* error = nullptr);
  // Unblocks a read of another thread.
  void abort();
};

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace bench
