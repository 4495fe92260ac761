// One exchange with an agent: a request out, one answer back, no redirects
// followed. Two ways to make it: straight over a TCP connection of our own,
// or through libcurl when the environment names a proxy.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/asio.hpp"
#include "lan/http_client.hpp"
#include "lan/http_url.hpp"

namespace tarnwick {

struct Exchange {
  const std::string& method;
  const HttpUrl& url;
  const std::vector<std::pair<std::string, std::string>>& headers;
  const std::string& body;
  std::chrono::steady_clock::duration time_limit;
  std::optional<std::size_t> max_response_body;
};

// What the client reads from an answer head besides its status: only the
// first of each header counts.
struct HeadValues {
  std::optional<std::string> content_type;
  std::optional<std::string> location;
};

// Takes note of one header line of an answer head ("Name: value"; a CR or LF
// at its end is ignored, so are blanks around the value).
void note_header_line(std::string_view line, HeadValues& values);

struct ExchangeResult {
  // False when no complete answer head arrived: the agent could not be reached,
  // the request could not be sent, or time ran out first.
  bool head_done = false;
  AgentResponse response;
  // The first "location" value of a redirect answer.
  std::optional<std::string> location;
};

// A body goes out with a content-length (even an empty one) except on GET
// without a body and on HEAD.
inline bool sends_body(const std::string& method, const std::string& body) {
  return !(method == "HEAD" || (method == "GET" && body.empty()));
}

// Header values holding CR, LF or NUL could end the header: they are never sent.
inline bool header_is_clean(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

inline bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

asio::awaitable<ExchangeResult> exchange_directly(const Exchange& exchange);

// libcurl's multi-socket interface on the Asio loop. libcurl is loaded when
// the first of these is made.
class CurlTransport {
 public:
  // Empty when libcurl cannot be loaded or set up.
  static std::unique_ptr<CurlTransport> create(asio::any_io_executor executor);
  ~CurlTransport();
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  asio::awaitable<ExchangeResult> exchange(const Exchange& exchange);

  struct Impl;

 private:
  explicit CurlTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick
