// Link <-> page measurements of a MAVLink bridge (or of a bare echo, the
// floor): the tool is both the vehicle on the link side and the page.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "load_common.hpp"
#include "tool.hpp"

namespace bench {

namespace {

constexpr std::size_t FRAME = 280;  // the largest MAVLink 2 frame
// Markers outside every run's sequence range: the page is listening, and
// the end of trial k.
constexpr std::uint64_t WARM = SENTINEL;
// Trial k's marker is SENTINEL - 1 - k, so trial 0 ends at SENTINEL - 1 and trial 2 at SENTINEL -
// 3. Each marker lies below WARM and differs per trial. down() treats any sequence at or above the
// current end as control, so a late marker from an earlier trial is dropped rather than counted.
std::uint64_t end_marker(int trial) {
  return SENTINEL - 1 - static_cast<std::uint64_t>(trial);
}
constexpr double PACED_CPU_RATE = 20000;  // msgs/s: a busy telemetry link
// With PACED_CPU_RATE this makes the CPU trial 40,000 messages sent over about two seconds.
constexpr double PACED_CPU_SECONDS = 2.0;

// Sleeps until an absolute CLOCK_MONOTONIC instant, so it relies on Clock counting from that
// clock's epoch. Sleeping to a deadline rather than for an interval keeps the paced sender from
// drifting. For example, 5,250,000,000 ns becomes 5 s plus 250,000,000 ns.
void sleep_until(Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Asks for 32 MiB (32 << 20 = 33,554,432 bytes) in each direction so bursts fit in the kernel
// buffers. The FORCE options go past the system-wide maximum but need CAP_NET_ADMIN.
void big_buffers(int fd) {
  const int size = 32 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
}

// Loops over partial sends until all n bytes are out and retries on EINTR. MSG_NOSIGNAL turns a
// closed peer into a false return instead of SIGPIPE. An n of 0 returns true without any call.
bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n) {
    const auto w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Waits up to `ms` for fd to become readable.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A timeout (0) and an error (-1) both give false.
  return ::poll(&p, 1, ms) > 0;
}

// Splits a byte stream back into fixed-size frames.
struct Reassembler {
  // Bytes not yet making a whole frame. After each feed, fewer than FRAME remain.
  std::vector<std::uint8_t> pending;
  template <class F>
  void feed(const std::uint8_t* data, std::size_t n, F&& frame) {
    // Complete frames go to the callback in order, and the consumed prefix is erased once at the
    // end. Example: 600 bytes into an empty buffer yield frames at offsets 0 and 280 and keep 40;
    // a following 240 bytes make 280 and yield one more.
    pending.insert(pending.end(), data, data + n);
    std::size_t at = 0;
    while (pending.size() - at >= FRAME) {
      frame(pending.data() + at);
      at += FRAME;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
  }
};

// The vehicle's side: a UDP socket talking to the bridge's link port, or a
// TCP server the bridge (or websockify, once per page) connects to.
class Link {
 public:
  // UDP binds an ephemeral port and then connects. This fixes the peer, so plain send reaches the
  // bridge's link port and recv only takes datagrams from it.
  Link(bool tcp, std::uint16_t port) : tcp_(tcp) {
    if (!tcp_) {
      fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
      big_buffers(fd_);
      auto self = loopback(0);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self);
      auto peer = loopback(port);
      ::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
      return;
    }
    // With SO_REUSEADDR a rerun can rebind the port at once. Failure to bind or listen ends the
    // process.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto self = loopback(port);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 || ::listen(listen_fd_, 512) != 0) {
      std::perror("link listen");
      std::exit(1);
    }
    // Collects each connection with TCP_NODELAY so single frames are not held back, and wakes
    // use_newest waiters. The thread exits when accept fails, which the destructor causes.
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(listen_fd_, nullptr, nullptr);
        if (c < 0) return;
        const int on = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard lock(mutex_);
        accepted_.push_back(c);
        cv_.notify_all();
      }
    });
  }
  ~Link() {
    // Shutting the listening socket down before closing it wakes the acceptor out of accept so
    // join can return.
    if (listen_fd_ >= 0) {
      ::shutdown(listen_fd_, SHUT_RDWR);
      ::close(listen_fd_);
      acceptor_.join();
    }
    for (int c : accepted_) ::close(c);
    // On TCP, fd_ is one of the accepted sockets, so only the UDP socket is closed here.
    if (fd_ >= 0 && !tcp_) ::close(fd_);
  }
  bool tcp() const { return tcp_; }
  std::size_t accepted() {
    std::lock_guard lock(mutex_);
    return accepted_.size();
  }
  // Makes the newest connection, once at least `count` exist, the active one.
  bool use_newest(std::size_t count, std::chrono::milliseconds limit) {
    // UDP has a single fixed socket, so there is nothing to wait for.
    if (!tcp_) return true;
    std::unique_lock lock(mutex_);
    // On success, fd_ switches to the last socket accepted. Example: with 3 accepted before a page
    // opens, count 4 waits for that page's own connection.
    if (!cv_.wait_for(lock, limit, [&] { return accepted_.size() >= count; })) return false;
    fd_ = accepted_.back();
    return true;
  }
  int fd() const { return fd_; }
  // TCP writes the whole frame, possibly in parts. UDP sends exactly one datagram per frame, which
  // down() relies on to treat each page message as one frame.
  void send_frame(const std::uint8_t* data) {
    if (tcp_) {
      write_all(fd_, data, FRAME);
    } else {
      ::send(fd_, data, FRAME, 0);
    }
  }

 private:
  bool tcp_;
  int fd_ = -1;
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> accepted_;
};

// sent counts frames handed to the sender. seconds spans from the start of timed sending to the
// last data frame received. cpu is the CPU used by the system under test over the trial. ok is the
// trial's own verdict.
struct TrialResult {
  std::uint64_t sent = 0;
  Checker checker{0};
  double seconds = 0;
  double cpu = 0;
  bool ok = false;
};

// With no child, each query returns a neutral value: pid -1, 0 CPU seconds, 0 KiB.
struct Sut {
  std::unique_ptr<Child> child;
  pid_t pid() const { return child ? child->pid() : -1; }
  double cpu() const { return child ? tree_cpu_seconds(child->pid()) : 0; }
  long rss() const { return child ? tree_rss_kib(child->pid()) : 0; }
};

class BridgeBench {
 public:
  // The link is TCP only when the link argument is exactly tcp. Ports default to 0, and
  // per-page-link is on for any nonzero value.
  BridgeBench(const Args& args)
      : link_(args.get("link") == "tcp", static_cast<std::uint16_t>(args.num("link-port", 0))),
        ws_port_(static_cast<std::uint16_t>(args.num("ws-port", 0))),
        per_page_link_(args.num("per-page-link", 0) != 0),
        payloads_(FRAME) {}

  Link link_;
  std::uint16_t ws_port_;
  bool per_page_link_;
  Payloads payloads_;
  Sut sut_;
  // Counts down() calls so each trial gets its own end marker.
  int trial_ = 0;

  std::unique_ptr<Page> open_page() {
    // Taken before the page opens, so in per-page mode the wait below needs exactly one more
    // connection: this page's own.
    const auto before = link_.accepted();
    auto page = std::make_unique<Page>();
    std::string error;
    if (!page->open(ws_port_, "/", "", &error)) {
      std::fprintf(stderr, "page: %s\n", error.c_str());
      return nullptr;
    }
    // Per-page mode waits 5 s for the new connection. Otherwise the first connection is used,
    // waiting up to 10 s for it. With UDP both calls return true at once.
    if (per_page_link_ && !link_.use_newest(before + 1, std::chrono::seconds(5))) return nullptr;
    if (!per_page_link_ && !link_.use_newest(1, std::chrono::seconds(10))) return nullptr;
    return page;
  }

  // Link -> page. rate 0: flat out. Sequence numbers restart per trial.
  TrialResult down(Page& page, std::uint64_t count, double rate) {
    TrialResult r;
    r.checker = Checker(count);
    const int trial = trial_++;
    const std::uint64_t end = end_marker(trial);
    std::atomic<bool> warm{false}, done{false};
    Clock::time_point last_rx{};
    std::thread rx([&] {
      Reassembler stream;
      std::uint64_t frames = 0;
      bool finished = false;
      // Only whole frames that pass the check can be markers. Any sequence at or above end (this
      // trial's marker, earlier trials' markers, WARM) is control and never reaches the checker.
      auto frame = [&](const std::uint8_t* f, std::size_t n) {
        std::uint64_t seq;
        if (n == FRAME && payloads_.check(f, n, seq) && seq >= end) {
          if (seq == WARM) warm = true;
          if (seq == end) finished = true;
          return;
        }
        r.checker.accept(payloads_, f, n);
        last_rx = Clock::now();
        // No end marker is sent on TCP, so the receiver finishes after count data frames instead.
        if (link_.tcp() && ++frames == count) finished = true;
      };
      while (!finished) {
        boost::system::error_code ec;
        page.ws.read(page.buffer, ec);
        if (ec) break;
        const auto* data = static_cast<const std::uint8_t*>(page.buffer.cdata().data());
        const auto n = page.buffer.size();
        // The bridge may cut or merge TCP frames across messages, so they are split again. On UDP
        // each page message is taken as one frame and its size is checked.
        if (link_.tcp()) {
          stream.feed(data, n, [&](const std::uint8_t* f) { frame(f, FRAME); });
        } else {
          frame(data, n);
        }
        page.buffer.consume(n);
      }
      // done tells the sender to stop repeating the end marker or waiting.
      done = true;
    });
    std::vector<std::uint8_t> msg(FRAME);
    // Until the page has been seen to receive, datagrams could fall between
    // the handshake and the bridge taking the page on.
    const auto warm_deadline = Clock::now() + std::chrono::seconds(3);
    // If no WARM comes back within 3 s, warm stays false and the trial fails its ok check.
    while (!warm && Clock::now() < warm_deadline) {
      payloads_.fill(msg.data(), WARM);
      link_.send_frame(msg.data());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // CPU and time are sampled after the warm-up, so the probes are not counted.
    const double cpu0 = sut_.cpu();
    const auto start = Clock::now();
    const auto send_deadline = start + std::chrono::seconds(20);
    if (rate <= 0 && link_.tcp()) {
      // Flat out on a stream: many frames per write, as a fast link would.
      std::vector<std::uint8_t> batch(FRAME * 64);
      // Each write carries up to 64 frames (17,920 bytes). The last batch is short when count is
      // not a multiple of 64. Sending stops after 20 s or on a failed write.
      for (std::uint64_t seq = 0; seq < count && Clock::now() < send_deadline;) {
        std::size_t k = 0;
        for (; k < 64 && seq < count; ++k, ++seq) payloads_.fill(batch.data() + k * FRAME, seq);
        if (!write_all(link_.fd(), batch.data(), k * FRAME)) break;
        r.sent += k;
      }
    } else if (rate <= 0) {
      // UDP flat out has no pacing and no deadline. The receiver may drop datagrams, which shows
      // as loss.
      for (std::uint64_t seq = 0; seq < count; ++seq) {
        payloads_.fill(msg.data(), seq);
        link_.send_frame(msg.data());
        ++r.sent;
      }
    } else {
      const auto tick = std::chrono::microseconds(250);
      // On average this sends rate/4000 frames per 250 µs. Example: rate 20000 gives 5 frames per
      // 250 µs, rate 30000 gives 7 per 233.3 µs, and rate 1000 gives 1 per 1000 µs.
      const std::uint64_t per_tick = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(rate / 4000));
      const auto period =
          std::chrono::duration_cast<Clock::duration>(tick * (static_cast<double>(per_tick) / (rate / 4000)));
      auto next = start;
      for (std::uint64_t seq = 0; seq < count && Clock::now() < send_deadline;) {
        for (std::uint64_t k = 0; k < per_tick && seq < count; ++k, ++seq) {
          payloads_.fill(msg.data(), seq);
          link_.send_frame(msg.data());
          ++r.sent;
        }
        // next advances from start, not from the wake-up time, so a late wake is followed by
        // catch-up bursts and the mean rate holds.
        next += period;
        sleep_until(next);
      }
    }
    if (!link_.tcp()) {
      // The end marker may be lost like any datagram: repeat it.
      const auto end_deadline = Clock::now() + std::chrono::seconds(5);
      payloads_.fill(msg.data(), end);
      while (!done && Clock::now() < end_deadline) {
        link_.send_frame(msg.data());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else {
      // TCP waits up to 10 s for the receiver to count every frame.
      const auto end_deadline = Clock::now() + std::chrono::seconds(10);
      while (!done && Clock::now() < end_deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Aborting the page ends the blocked read so rx can be joined.
    if (!done) page.abort();
    rx.join();
    r.cpu = sut_.cpu() - cpu0;
    // Runs to now when no data frame arrived. Time spent on end markers after the last data frame
    // is left out.
    r.seconds =
        std::chrono::duration<double>((last_rx == Clock::time_point{} ? Clock::now() : last_rx) - start).count();
    // Loss alone does not fail the trial; callers judge it from lost().
    r.ok = warm && done && r.checker.clean();
    return r;
  }

  // Page -> link.
  TrialResult up(Page& page, std::uint64_t count) {
    TrialResult r;
    r.checker = Checker(count);
    Clock::time_point last_rx{};
    std::atomic<bool> stop{false};
    std::thread rx([&] {
      // Reads the current link socket. It stops at count frames, after 3 s of silence, or when
      // recv fails or the peer closes.
      const int fd = link_.fd();
      Reassembler stream;
      std::vector<std::uint8_t> buffer(1 << 16);
      std::uint64_t got = 0;
      while (got < count && !stop) {
        if (!readable(fd, 3000)) break;  // three seconds of silence: the rest is lost
        const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        // The bridge may merge frames on a TCP link, so they are split again before checking.
        if (link_.tcp()) {
          stream.feed(buffer.data(), static_cast<std::size_t>(n), [&](const std::uint8_t* f) {
            r.checker.accept(payloads_, f, FRAME);
            ++got;
          });
        } else {
          r.checker.accept(payloads_, buffer.data(), static_cast<std::size_t>(n));
          ++got;
        }
        last_rx = Clock::now();
      }
    });
    std::vector<std::uint8_t> msg(FRAME);
    const double cpu0 = sut_.cpu();
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(20);
    // Writes go back to back with no window. Sending stops after 20 s or on a write error.
    for (std::uint64_t seq = 0; seq < count && Clock::now() < deadline; ++seq) {
      payloads_.fill(msg.data(), seq);
      boost::system::error_code ec;
      page.ws.write(asio::buffer(msg), ec);
      if (ec) break;
      ++r.sent;
    }
    // Joined before the CPU sample, so the receiver's whole span is included.
    rx.join();
    r.cpu = sut_.cpu() - cpu0;
    r.seconds =
        std::chrono::duration<double>((last_rx == Clock::time_point{} ? Clock::now() : last_rx) - start).count();
    // Unlike down(), any loss fails this direction.
    r.ok = r.checker.clean() && r.checker.lost() == 0;
    return r;
  }

  // Page -> link -> echoing vehicle -> link -> page, one message at a time.
  std::pair<Percentiles, Checker> round_trips(Page& page, std::uint64_t count) {
    std::atomic<bool> stop{false};
    // Returns bytes exactly as read, whole frames or not. The 50 ms poll lets it notice stop soon
    // after the run ends.
    std::thread echo([&] {
      const int fd = link_.fd();
      std::vector<std::uint8_t> buffer(1 << 16);
      while (!stop) {
        if (!readable(fd, 50)) continue;
        const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        if (link_.tcp()) {
          write_all(fd, buffer.data(), static_cast<std::size_t>(n));
        } else {
          ::send(fd, buffer.data(), static_cast<std::size_t>(n), 0);
        }
      }
    });
    Checker checker(count);
    std::vector<double> samples;
    std::vector<std::uint8_t> msg(FRAME);
    const auto deadline = Clock::now() + std::chrono::seconds(8);
    // A reply that never comes (a lost datagram) must not hang the run.
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
      // If the loop is still running 2 s after the sending deadline, the page is aborted. The
      // blocked read then fails and the loop breaks.
      while (!finished && Clock::now() < deadline + std::chrono::seconds(2)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!finished) page.abort();
    });
    for (std::uint64_t seq = 0; seq < count && Clock::now() < deadline; ++seq) {
      payloads_.fill(msg.data(), seq);
      const auto t0 = Clock::now();
      boost::system::error_code ec;
      page.ws.write(asio::buffer(msg), ec);
      if (ec) break;
      std::vector<std::uint8_t> got;
      // The reply may arrive split across several messages, so reads continue until at least FRAME
      // bytes are in. Everything collected goes to the checker.
      while (got.size() < FRAME) {
        page.ws.read(page.buffer, ec);
        if (ec) break;
        const auto* d = static_cast<const std::uint8_t*>(page.buffer.cdata().data());
        got.insert(got.end(), d, d + page.buffer.size());
        page.buffer.consume(page.buffer.size());
      }
      if (ec) break;
      // Only completed round trips are sampled.
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      checker.accept(payloads_, got.data(), got.size());
    }
    // The watchdog is stopped first so it cannot abort the page afterwards. The echo thread is
    // stopped only after the last reply.
    finished = true;
    watchdog.join();
    stop = true;
    echo.join();
    return {percentiles(std::move(samples)), checker};
  }
};

// Example: 2,500,000 gives "2.50M", 20,000 gives "20.0k", 950 gives "950".
std::string rate_text(double per_second) {
  if (per_second >= 1e6) return fmt("%.2fM", per_second / 1e6);
  if (per_second >= 1e3) return fmt("%.1fk", per_second / 1e3);
  return fmt("%.0f", per_second);
}

double us_per(double cpu_seconds, std::uint64_t n) {
  // n of 0 gives 0 rather than dividing. Example: 0.4 CPU seconds over 40,000 messages is 10 µs
  // each.
  return n ? cpu_seconds * 1e6 / static_cast<double>(n) : 0;
}

}  // namespace

int run_bridge(const Args& args) {
  BridgeBench b(args);
  const std::string name = args.get("name", "bridge");
  std::string problems;
  auto note = [&](const std::string& what, const Checker& c, bool ok) {
    // A trial is listed when it failed, saw corrupt or odd frames, or lost any.
    if (!ok || !c.clean() || c.lost()) problems += what + ": " + c.summary() + "; ";
  };

  b.sut_.child = std::make_unique<Child>(args.command);
  // The bridge has 15 s to open its WebSocket port.
  if (!wait_for_port(b.ws_port_, std::chrono::seconds(15))) {
    std::fprintf(stderr, "%s: did not start\n", name.c_str());
    return 1;
  }
  // The vehicle speaks first: the bridge learns where to send replies.
  std::vector<std::uint8_t> hello(FRAME);
  b.payloads_.fill(hello.data(), WARM);
  if (!b.link_.tcp()) {
    // Sent three times because a datagram may be lost. On a TCP link, no greeting is needed.
    for (int i = 0; i < 3; ++i) b.link_.send_frame(hello.data());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // ---- memory: idle, one page, a hundred pages ----
  const long rss_idle = b.sut_.rss();
  std::vector<std::unique_ptr<Page>> pages;
  pages.push_back(b.open_page());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long rss_one = b.sut_.rss();
  // 99 more pages make 100. Per-page cost is later taken as (rss_hundred - rss_one) / 99.
  for (int i = 1; i < 100; ++i) pages.push_back(b.open_page());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_hundred = b.sut_.rss();
  bool all_open = true;
  // open_page returns null on failure. A failed page is reported, but the run goes on.
  for (auto& p : pages) all_open = all_open && p;
  if (!all_open) problems += "not all 100 pages opened; ";
  // Closing the pages and pausing keeps their teardown out of the later trials.
  pages.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // ---- link -> page ----
  auto page = b.open_page();
  if (!page) {
    std::fprintf(stderr, "%s: no page\n", name.c_str());
    return 1;
  }
  // CPU per delivered message under a steady load: 40,000 messages at 20,000/s.
  const auto paced = b.down(*page, static_cast<std::uint64_t>(PACED_CPU_RATE * PACED_CPU_SECONDS), PACED_CPU_RATE);
  note("paced", paced.checker, paced.ok);
  const double cpu_down = us_per(paced.cpu, paced.checker.unique);

  const std::uint64_t flat_count = static_cast<std::uint64_t>(args.num("flat-count", 300000));
  const auto flat = b.down(*page, flat_count, 0);
  if (!flat.ok || !flat.checker.clean()) problems += "flat out: " + flat.checker.summary() + "; ";
  const double flat_rate = static_cast<double>(flat.checker.unique) / flat.seconds;
  // Loss is a share of all frames sent. Example: 3,000 lost of 300,000 is 1.0%.
  const double flat_loss = 100.0 * static_cast<double>(flat.checker.lost()) / static_cast<double>(flat_count);

  // Highest paced rate with nothing lost, in half-second trials.
  double lossless = 0;
  if (b.link_.tcp()) {
    // TCP carries every frame, so the flat-out rate counts as lossless only when nothing was lost.
    lossless = flat.checker.lost() == 0 ? flat_rate : 0;
  } else {
    auto passes = [&](double rate) {
      const auto t = b.down(*page, static_cast<std::uint64_t>(rate * 0.5), rate);
      if (!t.checker.clean()) note(fmt("paced %.0f", rate), t.checker, false);
      // A rate passes when a half-second trial of rate/2 messages arrives complete and clean
      // within 0.55 s, meaning the bridge kept up rather than buffered.
      return t.ok && t.checker.lost() == 0 && t.seconds < 0.5 * 1.1;
    };
    // Up by steps of 1.6 from 20k/s until a trial loses, or down until one
    // does not; then halve the interval four times.
    double lo = 0, hi = 0, rate = 20000;
    // Example: if 20k, 32k and 51.2k pass and 81.92k fails, then lo is 51200 and hi is 81920, and
    // four halvings narrow the gap to 1,920/s. If no upward step fails, hi stays 0 and the last
    // passing rate is kept. If every downward step fails, lo stays 0 and the result is 0.
    if (passes(rate)) {
      lo = rate;
      for (int i = 0; i < 10 && hi == 0; ++i) {
        rate *= 1.6;
        (passes(rate) ? lo : hi) = rate;
      }
    } else {
      hi = rate;
      for (int i = 0; i < 8 && lo == 0; ++i) {
        rate /= 1.6;
        (passes(rate) ? lo : hi) = rate;
      }
    }
    for (int i = 0; i < 4 && hi > 0 && lo > 0; ++i) {
      const double mid = (lo + hi) / 2;
      (passes(mid) ? lo : hi) = mid;
    }
    lossless = lo;
  }

  // ---- page -> link ----
  page.reset();
  // Each direction gets a fresh page, so later trials do not inherit an earlier page's backlog.
  page = b.open_page();
  if (!page) return 1;
  const std::uint64_t up_count = static_cast<std::uint64_t>(args.num("up-count", 200000));
  const auto upr = b.up(*page, up_count);
  note("page->link", upr.checker, upr.ok);
  const double up_rate = static_cast<double>(upr.checker.unique) / upr.seconds;
  const double cpu_up = us_per(upr.cpu, upr.checker.unique);

  // ---- round trip ----
  page.reset();
  page = b.open_page();
  if (!page) return 1;
  // Defaults to 10,000 sequential round trips.
  auto [rtt, rtt_check] = b.round_trips(*page, static_cast<std::uint64_t>(args.num("rtt-count", 10000)));
  if (!rtt_check.clean()) problems += "rtt: " + rtt_check.summary() + "; ";
  page.reset();

  // The bridge is stopped before printing; every figure was sampled earlier.
  b.sut_.child->stop();
  // One table row: lossless and flat-out rates, the page-to-link rate, round-trip p50/p99 in µs,
  // CPU µs per message each way, idle and 100-page RSS in MiB, and MiB per extra page.
  std::printf("| %s | %s | %s (loss %.1f%%) | %s | %.0f | %.0f | %.2f | %.2f | %.1f | %.1f | %.1f | %s |\n",
              name.c_str(), rate_text(lossless).c_str(), rate_text(flat_rate).c_str(), flat_loss,
              rate_text(up_rate).c_str(), rtt.p50_us, rtt.p99_us, cpu_down, cpu_up, rss_idle / 1024.0,
              rss_hundred / 1024.0, (rss_hundred - rss_one) / 99.0, problems.empty() ? "ok" : problems.c_str());
  std::fflush(stdout);
  return 0;
}

// ---- floors: a bare echo over UDP or over a WebSocket ----

int run_floor(const Args& args) {
  // ws selects a WebSocket echo at port; any other kind means a UDP echo.
  const bool ws = args.get("kind") == "ws";
  const auto port = static_cast<std::uint16_t>(args.num("port", 0));
  const std::string name = args.get("name", ws ? "floor: ws echo" : "floor: udp echo");
  Sut sut;
  sut.child = std::make_unique<Child>(args.command);
  Payloads payloads(FRAME);
  std::string problems;

  long rss_idle = 0, rss_one = 0, rss_hundred = 0;
  std::unique_ptr<Page> page;
  int fd = -1;
  if (ws) {
    if (!wait_for_port(port, std::chrono::seconds(10))) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // As in run_bridge, RSS is read idle, after the first page and after 100 pages. A fresh page
    // then serves the trials.
    rss_idle = sut.rss();
    std::vector<std::unique_ptr<Page>> pages;
    for (int i = 0; i < 100; ++i) {
      pages.push_back(std::make_unique<Page>());
      pages.back()->open(port, "/", "");
      if (i == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        rss_one = sut.rss();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rss_hundred = sut.rss();
    pages.clear();
    page = std::make_unique<Page>();
    if (!page->open(port, "/", "")) return 1;
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A UDP echo has no pages, so all three readings match and the per-page column is printed as
    // 0.
    rss_idle = rss_one = rss_hundred = sut.rss();
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    big_buffers(fd);
    auto peer = loopback(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  }
  std::vector<std::uint8_t> msg(FRAME), got(1 << 16);
  auto send = [&](std::uint64_t seq) {
    payloads.fill(msg.data(), seq);
    if (ws) {
      page->ws.write(asio::buffer(msg));
    } else {
      ::send(fd, msg.data(), FRAME, 0);
    }
  };
  // One echo back, or nothing after 200 ms.
  auto receive = [&](Checker& c) {
    if (ws) {
      boost::system::error_code ec;
      page->ws.read(page->buffer, ec);
      if (ec) return false;
      c.accept(payloads, static_cast<const std::uint8_t*>(page->buffer.cdata().data()), page->buffer.size());
      page->buffer.consume(page->buffer.size());
      return true;
    }
    // UDP gives up after 200 ms. The WebSocket read blocks until a message or an error.
    if (!readable(fd, 200)) return false;
    const auto n = ::recv(fd, got.data(), got.size(), 0);
    if (n <= 0) return false;
    c.accept(payloads, got.data(), static_cast<std::size_t>(n));
    return true;
  };

  // Throughput: a window of messages in flight, each echo lets the next go.
  const std::uint64_t count = static_cast<std::uint64_t>(args.num("count", 300000));
  const std::uint64_t window = 64;
  Checker flow(count);
  const double cpu0 = sut.cpu();
  const auto start = Clock::now();
  std::uint64_t sent = 0;
  // Example: with count 300000, 64 go out first. Each echo sends one more until 300,000 are sent
  // or 10 s pass, and then the loop drains what is in flight.
  for (; sent < window; ++sent) send(sent);
  const auto deadline = start + std::chrono::seconds(10);
  // Ends when every message sent has come back in some form, or at the first failed receive.
  while (flow.unique + flow.corrupt + flow.duplicated + flow.extra < sent) {
    if (!receive(flow)) break;
    if (sent < count && Clock::now() < deadline) send(sent++);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = sut.cpu() - cpu0;
  if (!flow.clean() || flow.unique != sent)
    problems += fmt("echo: %llu of %llu back; ", static_cast<unsigned long long>(flow.unique),
                    static_cast<unsigned long long>(sent)) +
                (flow.clean() ? "" : flow.summary() + "; ");
  const double rate = static_cast<double>(flow.unique) / seconds;

  Checker rtt_check(10000);
  std::vector<double> samples;
  // Runs 10,000 sequential round trips with a fresh checker. The first missing echo stops the
  // loop.
  for (std::uint64_t seq = 0; seq < 10000; ++seq) {
    const auto t0 = Clock::now();
    send(seq);
    if (!receive(rtt_check)) break;
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  if (!rtt_check.clean() || rtt_check.lost()) problems += "rtt: " + rtt_check.summary() + "; ";
  const auto rtt = percentiles(samples);
  page.reset();
  if (fd >= 0) ::close(fd);
  sut.child->stop();
  // The echo rate fills all three rate columns and one CPU figure fills both directions, to fit
  // run_bridge's table layout.
  const std::string rate_cell = rate_text(rate) + " (echo)";
  std::printf("| %s | %s | %s | %s | %.0f | %.0f | %.2f | %.2f | %.1f | %.1f | %.1f | %s |\n", name.c_str(),
              rate_cell.c_str(), rate_cell.c_str(), rate_cell.c_str(), rtt.p50_us, rtt.p99_us, us_per(cpu, flow.unique),
              us_per(cpu, flow.unique), rss_idle / 1024.0, rss_hundred / 1024.0,
              ws ? (rss_hundred - rss_one) / 99.0 : 0.0, problems.empty() ? "ok" : problems.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace bench
