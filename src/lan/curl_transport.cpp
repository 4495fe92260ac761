// The agent client's way through a proxy: libcurl's multi-socket interface
// driven by the Asio loop.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "lan/curl_library.hpp"
#include "lan/http_transport.hpp"

namespace tarnwick {

namespace {

using Clock = std::chrono::steady_clock;

// The Asio side of one socket that curl asked us to watch. The descriptor is
// only borrowed: curl opens and closes the socket, so it is always released,
// never closed, here.
struct Watcher {
  Watcher(const asio::any_io_executor& executor, curl_socket_t fd) : descriptor(executor, fd), fd(fd) {}
  ~Watcher() {
    if (descriptor.is_open()) descriptor.release();
  }
  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int wanted = 0;
  bool read_pending = false;
  bool write_pending = false;
  bool gone = false;
};

// One hop of a request: one easy handle and what its callbacks collect.
struct Transfer {
  Transfer(const CurlLibrary& curl, const asio::any_io_executor& executor)
      : lib(&curl), signal(executor, asio::steady_timer::time_point::max()) {}
  ~Transfer() {
    if (multi) lib->multi_remove_handle(multi, easy);
    if (easy) lib->easy_cleanup(easy);
    if (header_list) lib->slist_free_all(header_list);
  }
  const CurlLibrary* lib;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;  // set while the handle is in the multi handle
  curl_slist* header_list = nullptr;
  std::optional<std::size_t> max_body;

  // Reset at every status line: only the final response counts.
  unsigned status = 0;
  HeadValues values;
  bool head_done = false;
  std::string body;

  CURLcode result = CURLE_FAILED_INIT;
  bool finished = false;
  asio::steady_timer signal;
};

size_t on_header(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  try {
    if (line.starts_with("HTTP/")) {
      t->status = 0;
      t->values = {};
      t->head_done = false;
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          t->status = t->status * 10 + static_cast<unsigned>(line[i] - '0');
        }
      }
    } else if (line == "\r\n" || line == "\n") {
      // 1xx heads are followed by the real one.
      if (t->status >= 200) t->head_done = true;
    } else {
      note_header_line(line, t->values);
    }
  } catch (...) {
    return 0;
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t length = size * count;
  if (t->max_body && t->body.size() + length > *t->max_body) return 0;
  try {
    t->body.append(data, length);
  } catch (...) {
    return 0;
  }
  return length;
}

curl_socket_t on_open_socket(void*, curlsocktype purpose, curl_sockaddr* address) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

struct CurlTransport::Impl {
  Impl(std::unique_ptr<CurlLibrary> curl, asio::any_io_executor ex)
      : library(std::move(curl)), lib(*library), executor(std::move(ex)), timer(executor) {
    if (lib.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
    multi = lib.multi_init();
    if (!multi) {
      lib.global_cleanup();
      throw std::runtime_error("curl_multi_init failed");
    }
    lib.multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    lib.multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    lib.multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    lib.multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // libcurl reads http_proxy but not HTTP_PROXY (a CGI precaution that does
    // not apply here); NO_PROXY still applies to a proxy given this way.
    const char* lower = std::getenv("http_proxy");
    const char* upper = std::getenv("HTTP_PROXY");
    if (!lower && upper && *upper) upper_http_proxy = upper;
  }

  ~Impl() {
    for (auto& [fd, watcher] : watchers) {
      watcher->gone = true;
      if (watcher->descriptor.is_open()) watcher->descriptor.release();
    }
    watchers.clear();
    timer.cancel();
    lib.multi_cleanup(multi);
    lib.global_cleanup();
  }

  // Stays loaded for the rest of the process once made (see CurlLibrary).
  std::unique_ptr<CurlLibrary> library;
  const CurlLibrary& lib;
  asio::any_io_executor executor;
  asio::steady_timer timer;
  bool timer_pending = false;
  CURLM* multi = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watcher>> watchers;
  std::optional<std::string> upper_http_proxy;

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    try {
      if (what == CURL_POLL_REMOVE) {
        self->forget(fd);
        return 0;
      }
      auto& watcher = self->watchers[fd];
      if (!watcher) watcher = std::make_shared<Watcher>(self->executor, fd);
      watcher->wanted = what;
      self->arm(watcher);
      return 0;
    } catch (...) {
      return -1;
    }
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    try {
      if (timeout_ms < 0) {
        self->timer.cancel();
        self->timer_pending = false;
        return 0;
      }
      // A wait that ends no later than curl now asks for is kept: waking curl
      // early is harmless (it asks again), and re-arming the timer for every
      // callback costs a system call each time.
      const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
      if (self->timer_pending && self->timer.expiry() <= deadline) return 0;
      // Even a zero time-out goes through the loop: curl must not be called
      // from inside its own callback.
      self->timer.expires_at(deadline);
      self->timer_pending = true;
      self->timer.async_wait([self](error_code ec) {
        if (ec) return;
        self->timer_pending = false;
        int running = 0;
        self->lib.multi_socket_action(self->multi, CURL_SOCKET_TIMEOUT, 0, &running);
        self->drain();
      });
      return 0;
    } catch (...) {
      return -1;
    }
  }

  static int on_close_socket(void* userp, curl_socket_t fd) {
    // The watcher lets go of the descriptor before it is closed, so that the
    // reactor never watches a number the system may hand out again.
    static_cast<Impl*>(userp)->forget(fd);
    return ::close(fd);
  }

  void forget(curl_socket_t fd) noexcept {
    const auto it = watchers.find(fd);
    if (it == watchers.end()) return;
    it->second->gone = true;
    if (it->second->descriptor.is_open()) it->second->descriptor.release();
    watchers.erase(it);
  }

  void arm(const std::shared_ptr<Watcher>& w) {
    if ((w->wanted & CURL_POLL_IN) && !w->read_pending) {
      w->read_pending = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                               [this, w](error_code ec) { on_ready(w, CURL_CSELECT_IN, ec); });
    }
    if ((w->wanted & CURL_POLL_OUT) && !w->write_pending) {
      w->write_pending = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                               [this, w](error_code ec) { on_ready(w, CURL_CSELECT_OUT, ec); });
    }
  }

  void on_ready(const std::shared_ptr<Watcher>& w, int direction, error_code ec) {
    (direction == CURL_CSELECT_IN ? w->read_pending : w->write_pending) = false;
    if (w->gone) return;
    if (ec == asio::error::operation_aborted) {
      arm(w);
      return;
    }
    int running = 0;
    lib.multi_socket_action(multi, w->fd, ec ? CURL_CSELECT_ERR : direction, &running);
    drain();
    if (!w->gone) arm(w);
  }

  void drain() {
    int queued = 0;
    while (CURLMsg* message = lib.multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;
      Transfer* t = nullptr;
      lib.easy_getinfo(easy, CURLINFO_PRIVATE, &t);
      lib.multi_remove_handle(multi, easy);
      t->multi = nullptr;
      t->result = result;
      complete(*t);
    }
  }

  // The waiting coroutine resumes from the loop: cancelling its timer queues
  // the resumption, it never runs inside this drain.
  static void complete(Transfer& t) {
    t.finished = true;
    t.signal.cancel();
  }

  asio::awaitable<void> perform(Transfer& t) {
    if (lib.multi_add_handle(multi, t.easy) != CURLM_OK) co_return;
    t.multi = multi;
    while (!t.finished) co_await t.signal.async_wait(use_tuple);
  }

  bool prepare(Transfer& t, const std::string& method, const std::string& url,
               const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
               Clock::duration left) {
    t.easy = lib.easy_init();
    if (!t.easy) return false;
    CURL* e = t.easy;
    const long limit_ms =
        std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
    bool ok = lib.easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              lib.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
              lib.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http") == CURLE_OK &&
              lib.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              // Each request gets a connection of its own, closed after it.
              lib.easy_setopt(e, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
              lib.easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
              lib.easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              lib.easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
              lib.easy_setopt(e, CURLOPT_TIMEOUT_MS, limit_ms) == CURLE_OK &&
              lib.easy_setopt(e, CURLOPT_PRIVATE, &t) == CURLE_OK &&
              lib.easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
              lib.easy_setopt(e, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
              lib.easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
              lib.easy_setopt(e, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
              lib.easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket) == CURLE_OK &&
              lib.easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close_socket) == CURLE_OK &&
              lib.easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this) == CURLE_OK;
    if (ok && upper_http_proxy) ok = lib.easy_setopt(e, CURLOPT_PROXY, upper_http_proxy->c_str()) == CURLE_OK;
    if (!ok) return false;

    const bool sends_body = !(method == "HEAD" || (method == "GET" && body.empty()));
    if (method == "HEAD") {
      ok = lib.easy_setopt(e, CURLOPT_NOBODY, 1L) == CURLE_OK;
    } else if (!sends_body) {
      ok = lib.easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    } else {
      // The body goes out with a content-length, even when it is empty.
      ok = lib.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK &&
           lib.easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str()) == CURLE_OK &&
           (method == "POST" || lib.easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK);
    }
    if (!ok) return false;

    bool has_content_type = false;
    auto add = [&](const std::string& line) {
      curl_slist* next = lib.slist_append(t.header_list, line.c_str());
      if (!next) return false;
      t.header_list = next;
      return true;
    };
    for (const auto& [name, value] : headers) {
      if (!header_is_clean(name) || !header_is_clean(value)) continue;
      if (beast::iequals(name, "content-type")) has_content_type = true;
      // "Name;" is curl's way of sending a header with an empty value.
      if (!add(value.empty() ? name + ";" : name + ": " + value)) return false;
    }
    if (sends_body) {
      // Neither curl's default form content type nor its "Expect:
      // 100-continue" wait: only what the page sent.
      if (!has_content_type && !add("Content-Type:")) return false;
      if (!add("Expect:")) return false;
    }
    return !t.header_list || lib.easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list) == CURLE_OK;
  }

  asio::awaitable<ExchangeResult> exchange(const Exchange& exchange) {
    ExchangeResult result;
    Transfer t(lib, executor);
    t.max_body = exchange.max_response_body;
    if (!prepare(t, exchange.method, exchange.url.text(), exchange.headers, exchange.body, exchange.time_limit)) {
      co_return result;
    }
    co_await perform(t);
    if (!t.head_done) co_return result;
    result.head_done = true;
    result.response =
        AgentResponse{t.status, std::move(t.values.content_type), std::move(t.body), t.result == CURLE_OK};
    if (is_redirect(t.status)) result.location = std::move(t.values.location);
    co_return result;
  }
};

std::unique_ptr<CurlTransport> CurlTransport::create(asio::any_io_executor executor) {
  auto library = CurlLibrary::load();
  if (!library) return nullptr;
  try {
    return std::unique_ptr<CurlTransport>(
        new CurlTransport(std::make_unique<Impl>(std::move(library), std::move(executor))));
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

CurlTransport::CurlTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CurlTransport::~CurlTransport() = default;

asio::awaitable<ExchangeResult> CurlTransport::exchange(const Exchange& exchange) {
  co_return co_await impl_->exchange(exchange);
}

}  // namespace tarnwick
