// Requests as handlers see them and responses as the server writes them.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/asio.hpp"

namespace tarnwick {

using RequestHead = http::request_header<>;

inline constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";
inline constexpr std::string_view APPLICATION_JSON = "application/json";

// A response written exactly as built: header names in lower case, in the
// order given, then "content-length" (left out where a status has no body).
struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

Response text_response(unsigned status, std::string_view body);
Response json_response(std::string body);

// The bytes of a response. For a HEAD request the head is written alone, with
// the content length the body would have had.
std::string serialize_response(const Response& response, bool head_only, unsigned version, bool keep_alive);

// The first value of a header, if the request has it.
std::optional<std::string_view> first_header(const RequestHead& head, std::string_view name);

// Reads the request body, at most `limit` bytes. Empty when the body is larger
// than the limit or cannot be read.
using BodyReader = std::function<asio::awaitable<std::optional<std::string>>(std::size_t limit)>;

}  // namespace tarnwick
