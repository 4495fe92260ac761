// The HTTP client towards agents: libcurl's multi-socket interface driven by
// the Asio loop.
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

// One per process. Every request gets a connection of its own: nothing is
// reused between requests. Redirects are followed only towards hosts that
// pass the agent target gate.
struct CurlLibrary;

class AgentHttpClient {
 public:
  explicit AgentHttpClient(asio::any_io_executor executor);
  ~AgentHttpClient();
  AgentHttpClient(const AgentHttpClient&) = delete;
  AgentHttpClient& operator=(const AgentHttpClient&) = delete;

  asio::awaitable<AgentResult> send(AgentRequest request);

  struct Impl;

 private:
  asio::any_io_executor executor_;
  // Both are made on the first request.
  std::unique_ptr<CurlLibrary> library_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick
