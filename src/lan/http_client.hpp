// The HTTP client towards agents: libcurl's multi interface driven by the
// Asio loop.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/asio.hpp"

namespace tarnwick {

struct AgentRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given, in this order, besides what the client adds itself.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds time_limit{15000};
};

struct AgentResponse {
  unsigned status = 0;
  // The first "content-type" value of the answer, if it had one.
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

class AgentHttpClient {
 public:
  explicit AgentHttpClient(asio::any_io_executor executor);
  ~AgentHttpClient();
  AgentHttpClient(const AgentHttpClient&) = delete;
  AgentHttpClient& operator=(const AgentHttpClient&) = delete;

  asio::awaitable<AgentResult> send(AgentRequest request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick
