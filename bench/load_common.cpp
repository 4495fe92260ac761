/*
 * Supports the load tool. Payloads builds and verifies sequence-numbered messages, and Checker
 * tallies what one receiver got against the count it expected. A walk of /proc collects a process
 * and all its descendants, so their CPU time and resident memory can be summed. Child forks the
 * system under test into its own process group and later tears that whole group down.
 * wait_for_port and Page reach it over loopback TCP and WebSocket.
 */
#include "load_common.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace bench {

// Output is cut to 511 characters plus the terminator, since vsnprintf never writes past the
// buffer.
std::string fmt(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// ---- payloads ----

Payloads::Payloads(std::size_t size) : size_(size), pattern_(size + 256) {
  // The pattern is 256 bytes longer than a message so that a body taken at offset HEADER + seq %
  // 251 always fits: with size 100 and seq 250 it reads bytes 266 to 349 of 356.
  for (std::size_t i = 0; i < pattern_.size(); ++i) pattern_[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8) * 7 + 1);
}

void Payloads::fill(std::uint8_t* out, std::uint64_t seq) const {
  // The header is seq and then seq XOR SCRAMBLE, both in host byte order, so a damaged header
  // fails the comparison in check.
  const std::uint64_t scrambled = seq ^ SCRAMBLE;
  std::memcpy(out, &seq, 8);
  std::memcpy(out + 8, &scrambled, 8);
  std::memcpy(out + HEADER, pattern_.data() + HEADER + seq % 251, size_ - HEADER);
}

bool Payloads::check(const std::uint8_t* data, std::size_t n, std::uint64_t& seq) const {
  if (n != size_) return false;
  std::uint64_t scrambled;
  std::memcpy(&seq, data, 8);
  std::memcpy(&scrambled, data + 8, 8);
  if ((seq ^ SCRAMBLE) != scrambled) return false;
  // The sentinel needs a valid header, but its body is never compared, so any body passes.
  if (seq == SENTINEL) return true;
  return std::memcmp(data + HEADER, pattern_.data() + HEADER + seq % 251, size_ - HEADER) == 0;
}

void Checker::accept(const Payloads& p, const std::uint8_t* data, std::size_t n) {
  std::uint64_t seq;
  if (!p.check(data, n, seq)) {
    ++corrupt;
    return;
  }
  // Any valid number at or past expected_, the sentinel included, counts as extra and sets no
  // flag.
  if (seq >= expected_) {
    ++extra;
    return;
  }
  if (seen_[seq]) {
    ++duplicated;
    return;
  }
  seen_[seq] = true;
  ++unique;
  // A new number below the highest seen so far counts as reordered: receiving 0, 2, 1 counts 1
  // once.
  if (any_ && seq < highest_) ++reordered;
  if (!any_ || seq > highest_) highest_ = seq;
  any_ = true;
}

std::string Checker::summary() const {
  // Lost is expected minus unique and is not part of clean(), so both are tested. Each nonzero
  // counter adds a word and a number, and the trailing blank is dropped.
  if (clean() && lost() == 0) return "ok";
  std::string s;
  if (lost()) s += fmt("lost %llu ", static_cast<unsigned long long>(lost()));
  if (duplicated) s += fmt("dup %llu ", static_cast<unsigned long long>(duplicated));
  if (reordered) s += fmt("reord %llu ", static_cast<unsigned long long>(reordered));
  if (corrupt) s += fmt("corrupt %llu ", static_cast<unsigned long long>(corrupt));
  if (extra) s += fmt("extra %llu ", static_cast<unsigned long long>(extra));
  if (!s.empty()) s.pop_back();
  return s;
}

// ---- /proc ----

namespace {

struct ProcStat {
  pid_t pid = 0, ppid = 0;
  unsigned long long utime = 0, stime = 0, cutime = 0, cstime = 0;
};

bool read_stat(pid_t pid, ProcStat& out) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return false;
  // The command name may hold blanks and parentheses: fields start after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  // close + 2 skips the ')' and the blank after it, so the stream starts at the state field.
  std::istringstream rest(line.substr(close + 2));
  std::string state;
  long long skip;
  rest >> state >> out.ppid;
  for (int i = 0; i < 9; ++i) rest >> skip;  // pgrp .. cmajflt
  long long ut, st, cut, cst;
  rest >> ut >> st >> cut >> cst;
  out.pid = pid;
  out.utime = ut;
  out.stime = st;
  out.cutime = cut;
  out.cstime = cst;
  // False when any of the read fields failed to parse.
  return static_cast<bool>(rest);
}

std::vector<ProcStat> all_processes() {
  std::vector<ProcStat> out;
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  while (dirent* entry = readdir(dir)) {
    char* end;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Only all-digit names are processes; entries such as self are skipped.
    if (*end != '\0' || pid <= 0) continue;
    ProcStat stat;
    // A process that ends between readdir and the read of its stat file is left out.
    if (read_stat(static_cast<pid_t>(pid), stat)) out.push_back(stat);
  }
  closedir(dir);
  return out;
}

std::vector<ProcStat> tree_stats(pid_t root) {
  const auto all = all_processes();
  std::multimap<pid_t, const ProcStat*> children;
  // The pointers stay valid because all is not changed after this point.
  for (const auto& p : all) children.emplace(p.ppid, &p);
  std::vector<ProcStat> out;
  // Depth-first walk from root: a pid with no stat entry is not added, but its children by ppid
  // still are.
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    for (const auto& p : all) {
      if (p.pid == pid) {
        out.push_back(p);
        break;
      }
    }
    auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it) todo.push_back(it->second->pid);
  }
  return out;
}

}  // namespace

std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> out;
  for (const auto& p : tree_stats(root)) out.push_back(p.pid);
  return out;
}

double tree_cpu_seconds(pid_t root) {
  unsigned long long ticks = 0;
  for (const auto& p : tree_stats(root)) ticks += p.utime + p.stime + p.cutime + p.cstime;
  // Ticks become seconds through the clock tick rate: 250 ticks at 100 per second give 2.5 s.
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

namespace {
long status_field_kib(const std::string& path, const char* field) {
  std::ifstream file(path);
  std::string line;
  const std::size_t len = std::strlen(field);
  while (std::getline(file, line)) {
    // strtol skips the blanks after the field name and stops at the kB unit; a missing file or
    // field gives 0.
    if (line.compare(0, len, field) == 0) return std::strtol(line.c_str() + len, nullptr, 10);
  }
  return 0;
}
}  // namespace

long tree_rss_kib(pid_t root) {
  const auto pids = process_tree(root);
  // A lone process reports VmRSS. An empty tree, with root gone, falls through to the loop and
  // gives 0.
  if (pids.size() == 1) return status_field_kib("/proc/" + std::to_string(root) + "/status", "VmRSS:");
  // Several processes share pages: add up each one's proportional share.
  long total = 0;
  for (const pid_t pid : pids) total += status_field_kib("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss:");
  return total;
}

// ---- child ----

Child::Child(std::vector<std::string> argv, bool quiet) {
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Parent and child both set the group, so kill(-pid_) reaches the group whichever of them runs
    // first.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, the death signal would never come, so the child
    // quits.
    if (getppid() != parent) _exit(1);
    if (quiet) {
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails; 127 is the usual shell status for a command that could not
    // run.
    _exit(127);
  }
  // When fork fails, pid_ stays negative and both alive and stop do nothing.
  if (pid_ > 0) setpgid(pid_, pid_);
}

Child::~Child() {
  stop();
}

bool Child::alive() {
  if (pid_ <= 0) return false;
  int status;
  // Zero means still running. After the child is reaped, later calls get -1 and report it dead.
  return waitpid(pid_, &status, WNOHANG) == 0;
}

void Child::stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  // Up to 200 checks 10 ms apart, about two seconds, before the group is killed outright.
  for (int i = 0; i < 200; ++i) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) != 0) {
      // Children of the group that outlive their parent go too.
      kill(-pid_, SIGKILL);
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-pid_, SIGKILL);
  int status;
  // Blocks until the killed leader is reaped, so no zombie remains.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  asio::io_context io;
  while (Clock::now() < deadline) {
    // Uses a fresh socket for each attempt, which closes when the iteration ends; attempts repeat
    // every 20 ms until the deadline.
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Percentiles percentiles(std::vector<double> s) {
  if (s.empty()) return {};
  std::sort(s.begin(), s.end());
  auto at = [&](double q) {
    // The index is q times the count, clamped to the last: with 10 samples p50 is index 5 and p99
    // is index 9, and one sample gives both.
    return s[std::min(s.size() - 1, static_cast<std::size_t>(q * static_cast<double>(s.size())))];
  };
  return {at(0.50), at(0.99)};
}

// ---- page ----

bool Page::open(std::uint16_t port, const std::string& target, const std::string& origin, std::string* error) {
  boost::system::error_code ec;
  ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  // Disabling Nagle keeps small messages from being held back for coalescing.
  if (!ec) ws.next_layer().set_option(tcp::no_delay(true), ec);
  if (!ec) {
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      req.erase(http::field::user_agent);
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    // Messages up to 128 MiB are read whole; with auto_fragment off, each message goes out as one
    // frame.
    ws.read_message_max(128ull << 20);
    ws.auto_fragment(false);
    ws.binary(true);
    ws.handshake("127.0.0.1:" + std::to_string(port), target, ec);
  }
  // The error text is stored only when the caller passed a place for it.
  if (ec && error) *error = ec.message();
  return !ec;
}

// Shutting down both directions makes a blocked synchronous read on another thread fail instead of
// waiting.
void Page::abort() {
  ::shutdown(ws.next_layer().native_handle(), SHUT_RDWR);
}

}  // namespace bench
