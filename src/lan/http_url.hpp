// Absolute http URLs as the agent client uses them: the first URL of a
// request and the Location of every redirect, resolved against the URL that
// answered it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

struct HttpUrl {
  std::string host;
  std::uint16_t port = 80;
  // Path and query as they go on the request line: the path starts with "/"
  // and holds no dot segments; "?" and the query follow when there is one.
  std::string target;

  // "host:port", the port always written: two URLs name the same server
  // exactly when these are equal.
  std::string authority() const;
  // "http://host[:port]" + target; the port only when it is not 80.
  std::string text() const;
};

// An absolute "http:" URL without user information. The fragment is dropped;
// bytes outside visible ASCII in the path and query are percent-encoded.
std::optional<HttpUrl> parse_http_url(std::string_view text);

// The URL a Location header value names, read as a reference relative to
// `base` (RFC 3986, section 5). Empty when it names no http URL.
std::optional<HttpUrl> resolve_location(const HttpUrl& base, std::string_view location);

}  // namespace tarnwick
