// The HTTP client towards agents: plain HTTP/1.1, one connection per request,
// redirects followed only towards other agent targets.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/asio.hpp"

namespace tarnwick {

// Redirects followed in a row before the last answer is taken as it is.
inline constexpr int MAX_REDIRECTS = 10;

struct AgentRequest {
  // GET, HEAD, POST, PUT or DELETE.
  std::string method = "GET";
  std::string url;
  // Sent as given, in this order, besides what the client adds itself (host,
  // "accept: */*" unless given here, content-length when a body goes out).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Covers the whole exchange, every redirect hop included.
  std::chrono::milliseconds time_limit{15000};
  // A longer response body counts as unreadable.
  std::optional<std::size_t> max_response_body;
};

struct AgentResponse {
  unsigned status = 0;
  // The first "content-type" value of the answer, blanks around it trimmed.
  std::optional<std::string> content_type;
  std::string body;
  // False when the head arrived but the body could not be read whole.
  bool body_complete = true;
};

struct AgentError {
  // One line, e.g. "error sending request for url (http://10.0.0.5:8080/x)".
  std::string description;
};

using AgentResult = std::variant<AgentResponse, AgentError>;

// True when the environment names a proxy for http URLs: http_proxy,
// HTTP_PROXY, all_proxy or ALL_PROXY set and not empty.
bool proxy_in_environment();

class CurlTransport;

// One per process. Every request gets a connection of its own: nothing is
// reused between requests. Redirects are followed only towards hosts that
// pass the agent target gate.
class AgentHttpClient {
 public:
  // With `through_proxies`, requests go through libcurl, which applies the
  // proxy variables of the environment (NO_PROXY included); otherwise they go
  // straight to the agent over a connection of our own.
  AgentHttpClient(asio::any_io_executor executor, bool through_proxies);
  ~AgentHttpClient();
  AgentHttpClient(const AgentHttpClient&) = delete;
  AgentHttpClient& operator=(const AgentHttpClient&) = delete;

  asio::awaitable<AgentResult> send(AgentRequest request);

 private:
  asio::any_io_executor executor_;
  bool through_proxies_;
  // Made on the first request that needs it.
  std::unique_ptr<CurlTransport> curl_;
};

}  // namespace tarnwick
