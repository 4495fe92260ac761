/*
 * Table-driven checks of two access gates: which agent address texts parse_agent_target accepts,
 * and which origin headers is_origin_allowed lets through for a given list of extra origins. Each
 * table pairs an input with the expected verdict, and the loop reports the input that fails.
 * Accepted agent texts must also print back unchanged, so a spelling that parses to the right
 * address but is written differently still fails.
 */
#include "lan/access_policy.hpp"

#include <gtest/gtest.h>

#include "hosted_origins.hpp"

namespace tarnwick {
namespace {

TEST(AgentTarget, AcceptsOnlyPrivateDottedQuads) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.0.0.1", true},
      {"127.0.0.1", true},
      {"169.254.3.4", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"192.168.1.20", true},
      {"10.255.255.255", true},
      {"10.0.0.0", true},
      {"172.32.0.1", false},
      {"172.15.0.1", false},
      {"192.169.0.1", false},
      {"169.253.1.1", false},
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"192.168.001.1", false},
      {"010.0.0.1", false},
      {"10.0.0.256", false},
      {"10.0.0", false},
      {"10.0.0.1.5", false},
      {"10.0.0.1.", false},
      {".10.0.0.1", false},
      {"10..0.1", false},
      {"::1", false},
      {"[::1]", false},
      {"::ffff:10.0.0.1", false},
      {"localhost", false},
      {"10.0.0.1:8765", false},
      {" 10.0.0.1", false},
      {"10.0.0.1 ", false},
      {"+10.0.0.1", false},
      {"10.0.0.1\n", false},
      {"0x0a.0.0.1", false},
      {"167772161", false},
      {"", false},
      {"1000.0.0.1", false},
      {"192.168.100.1000", false},
      {std::string("10.0.0.1\0", 9), false},
  };
  for (const auto& [text, accepted] : cases) {
    const auto target = parse_agent_target(text);
    EXPECT_EQ(target.has_value(), accepted) << text;
    if (target) {
      EXPECT_EQ(target->to_string(), text);
    }
  }
}

TEST(OriginGate, ComparesWholeOriginsExactly) {
  const std::vector<std::string> none;
  const std::vector<std::string> extras = {"https://a.example", "https://b.example:8443", "https://a.example"};
  // Taken from the hosted list so the case follows that list; its value is not spelled out here.
  const std::string hosted(HOSTED_ORIGINS[0]);
  const std::string hosted_slash = hosted + '/';
  // allowed is a reference, so none and extras must outlive the cases table, which they do as
  // locals declared before it.
  struct Case {
    std::optional<std::string> origin;
    const std::vector<std::string>& allowed;
    bool expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, none, false},
      {"http://localhost:3000", none, true},
      {"http://127.0.0.1:3000", none, true},
      {"http://localhost:4000", none, true},
      {"http://127.0.0.1:4000", none, true},
      {"http://localhost:3000/", none, false},
      {"HTTP://localhost:3000", none, false},
      {"http://LOCALHOST:3000", none, false},
      {"http://localhost", none, false},
      {"http://localhost:3001", none, false},
      {"https://localhost:3000", none, false},
      {"http://localhost:3000 ", none, false},
      {"", none, false},
      {"https://a.example", extras, true},
      {"https://b.example:8443", extras, true},
      {"https://b.example", extras, false},
      {"https://a.example", none, false},
      {hosted, none, true},
      {hosted_slash, none, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_origin_allowed(c.origin, c.allowed), c.expected) << c.origin.value_or("<none>");
  }
  // An empty extra origin lets in an origin header that is present but empty.
  EXPECT_TRUE(is_origin_allowed(std::string_view(), {"https://a.example", ""}));
  // A missing header does not match an empty allowed entry, unlike the present-but-empty header
  // above.
  EXPECT_FALSE(is_origin_allowed(std::nullopt, {""}));
}

}  // namespace
}  // namespace tarnwick
