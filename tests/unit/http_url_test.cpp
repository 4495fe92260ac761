/*
 * Checks parse_http_url on absolute URLs and resolve_location on the targets of redirects. An
 * absolute URL is reduced to an authority with an explicit port plus a normalised request target;
 * anything that is not plain http, or that carries user information or a bad port, is refused.
 * Locations are resolved against a fixed base URL and must also stay plain http with no user
 * information.
 */
#include "lan/http_url.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// What a URL turns into: "" when it is not used at all.
std::string parsed(std::string_view text) {
  // A URL that fails to parse yields "", which no successful result can equal, since that always
  // contains a space.
  const auto url = parse_http_url(text);
  return url ? url->authority() + " " + url->target : "";
}

// Scheme case is ignored, the port defaults to 80 and an empty path becomes "/". A fragment is
// dropped along with anything after it, dot segments are removed without climbing above the root,
// and encoded dots are left alone. Blanks, CR, LF and non-ASCII bytes are percent-encoded,
// surrounding whitespace is trimmed, and IPv6 keeps its brackets.
TEST(HttpUrl, ParsesAbsoluteHttpUrls) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://10.0.0.1:8080/api/status?x=1", "10.0.0.1:8080 /api/status?x=1"},
      {"HTTP://10.0.0.1/", "10.0.0.1:80 /"},
      {"http://10.0.0.1", "10.0.0.1:80 /"},
      {"http://10.0.0.1:8080?", "10.0.0.1:8080 /?"},
      {"http://10.0.0.1:8080/a#frag?no", "10.0.0.1:8080 /a"},
      {"http://10.0.0.1:8080/a/./b/../c/..", "10.0.0.1:8080 /a/"},
      {"http://10.0.0.1:8080/../../etc", "10.0.0.1:8080 /etc"},
      {"http://10.0.0.1:8080/%2e%2e/x", "10.0.0.1:8080 /%2e%2e/x"},
      {"http://10.0.0.1:8080/a b\r\n?q=\xC3\xA9 x", "10.0.0.1:8080 /a%20b%0D%0A?q=%C3%A9%20x"},
      {"http://[::1]:8765/", "[::1]:8765 /"},
      {"  http://10.0.0.1/  ", "10.0.0.1:80 /"},
      {"https://10.0.0.1/", ""},
      {"ftp://10.0.0.1/", ""},
      {"http:/10.0.0.1/", ""},
      {"http://user:pw@10.0.0.1/", ""},
      {"http://10.0.0.1:0/", ""},
      {"http://10.0.0.1:65536/", ""},
      {"http://10.0.0.1:80x/", ""},
      {"http:///path", ""},
      {"/relative", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parsed(text), expected) << text;
}

// Base /a/b/c: "d" replaces the last segment, "../d" climbs one level, excess ".." stops at the
// root, and "?other" keeps the path. An empty location or a bare fragment gives the base back,
// query included. Other schemes and user information are refused.
TEST(HttpUrl, ResolvesLocationsAgainstTheAnsweringUrl) {
  const auto base = parse_http_url("http://10.0.0.1:8080/a/b/c?q=1");
  ASSERT_TRUE(base);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://10.0.0.2:9000/x", "http://10.0.0.2:9000/x"},
      {"//10.0.0.3/y?z", "http://10.0.0.3/y?z"},
      {"/root", "http://10.0.0.1:8080/root"},
      {"d", "http://10.0.0.1:8080/a/b/d"},
      {"../d?r", "http://10.0.0.1:8080/a/d?r"},
      {"../../../../d", "http://10.0.0.1:8080/d"},
      {"?other", "http://10.0.0.1:8080/a/b/c?other"},
      {"", "http://10.0.0.1:8080/a/b/c?q=1"},
      {"#frag", "http://10.0.0.1:8080/a/b/c?q=1"},
      {"./", "http://10.0.0.1:8080/a/b/"},
      {"/with space", "http://10.0.0.1:8080/with%20space"},
      {"https://10.0.0.1/", ""},
      {"javascript:alert(1)", ""},
      {"mailto:x@10.0.0.1", ""},
      {"http://u@10.0.0.1/", ""},
      {"//u:p@10.0.0.1/", ""},
  };
  for (const auto& [location, expected] : cases) {
    const auto next = resolve_location(*base, location);
    // A refused location compares as "", so the expected "" marks it as refused.
    EXPECT_EQ(next ? next->text() : "", expected) << location;
  }
}

}  // namespace
}  // namespace tarnwick
