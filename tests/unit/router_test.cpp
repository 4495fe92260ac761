/*
 * Checks match_route on method and path pairs, and the percent decoding and UTF-8 check used on
 * path parameters. For each case the kind is always compared, the route only when the match is
 * Found, and the raw ip and path only when the path matched.
 */
#include "main/router.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace tarnwick {
namespace {

using Kind = RouteMatch::Kind;

// Methods are compared case-sensitively, so "get" gets a 405. Trailing or doubled slashes miss.
// /agent/ needs a non-empty ip and a non-empty rest, /agent-ws/ an ip with no slash. OPTIONS on an
// agent path is a preflight even for a public address, and PATCH is a 405 that still carries both
// parameters.
TEST(Router, MatchesPathsAndMethods) {
  struct Case {
    std::string method, path;
    Kind kind;
    Route route;
    std::string ip, rest;
  };
  const std::vector<Case> cases = {
      {"GET", "/health", Kind::Found, Route::Health, "", ""},
      {"HEAD", "/health", Kind::Found, Route::Health, "", ""},
      {"POST", "/health", Kind::MethodNotAllowed, Route::Health, "", ""},
      {"get", "/health", Kind::MethodNotAllowed, Route::Health, "", ""},
      {"GET", "/health/", Kind::NotFound, Route::Health, "", ""},
      {"GET", "//health", Kind::NotFound, Route::Health, "", ""},
      {"GET", "/", Kind::Found, Route::Bridge, "", ""},
      {"GET", "/agents", Kind::Found, Route::Agents, "", ""},
      {"OPTIONS", "/agents", Kind::MethodNotAllowed, Route::Agents, "", ""},
      {"GET", "/agent/10.0.0.5", Kind::NotFound, Route::Health, "", ""},
      {"GET", "/agent/10.0.0.5/", Kind::NotFound, Route::Health, "", ""},
      {"GET", "/agent//x", Kind::NotFound, Route::Health, "", ""},
      {"GET", "/agent/10.0.0.5/x", Kind::Found, Route::AgentRequest, "10.0.0.5", "x"},
      {"DELETE", "/agent/10.0.0.5/a/b/", Kind::Found, Route::AgentRequest, "10.0.0.5", "a/b/"},
      {"OPTIONS", "/agent/8.8.8.8/x", Kind::Found, Route::AgentPreflight, "8.8.8.8", "x"},
      {"PATCH", "/agent/10.0.0.5/x", Kind::MethodNotAllowed, Route::Health, "10.0.0.5", "x"},
      {"GET", "/agent-ws/10.0.0.7", Kind::Found, Route::AgentWs, "10.0.0.7", ""},
      {"GET", "/agent-ws/10.0.0.7/", Kind::NotFound, Route::Health, "", ""},
      {"GET", "/agent-ws/", Kind::NotFound, Route::Health, "", ""},
      {"OPTIONS", "/agent-ws/10.0.0.7", Kind::MethodNotAllowed, Route::AgentWs, "10.0.0.7", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const RouteMatch m = match_route(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind);
    // A match that is not Found may carry any route value, so the route is only compared when it
    // was Found.
    if (c.kind == Kind::Found) {
      EXPECT_EQ(m.route, c.route);
    }
    if (c.kind != Kind::NotFound) {
      EXPECT_EQ(m.ip, c.ip);
      EXPECT_EQ(m.path, c.rest);
    }
  }
  // The allow text is what a 405 sends back, so each route family is checked once.
  EXPECT_EQ(match_route("PUT", "/health").allow, "GET,HEAD");
  EXPECT_EQ(match_route("PATCH", "/agent/1/x").allow, "GET,HEAD,POST,PUT,DELETE,OPTIONS");
}

// Escapes that are not two hex digits, such as %zz or a trailing %4, are kept as literal text, and
// %2F becomes a slash. is_valid_utf8 accepts the well-formed mix above and rejects each malformed
// byte sequence in the list.
TEST(Text, PercentDecodingAndUtf8) {
  EXPECT_EQ(percent_decode("a%20b%2F%zz%4"), "a b/%zz%4");
  EXPECT_EQ(percent_decode("%C3%A9"), "\xC3\xA9");
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9\xE2\x87\x84\xF0\x9F\x9A\x81"));
  for (const char* bad : {"\xff", "\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x87"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace tarnwick
