/*
 * Checks resolve_endpoint on "host:port" text: format errors, literal addresses that need no
 * lookup, and the error text of a failed lookup.
 */
#include "main/link.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// A text with no port separator fails as an address, while an empty, out-of-range or non-numeric
// port fails as a port.
TEST(Link, EndpointTextErrors) {
  EXPECT_EQ(resolve_endpoint("10.0.0.2").error, "invalid socket address");
  EXPECT_EQ(resolve_endpoint("").error, "invalid socket address");
  EXPECT_EQ(resolve_endpoint("10.0.0.2:").error, "invalid port value");
  EXPECT_EQ(resolve_endpoint("10.0.0.2:65536").error, "invalid port value");
  EXPECT_EQ(resolve_endpoint("10.0.0.2:x").error, "invalid port value");
}

// A literal address gives exactly one endpoint; "+5760" shows that a leading plus is accepted in
// the port.
TEST(Link, LiteralAddressesNeedNoResolver) {
  const auto v4 = resolve_endpoint("127.0.0.1:+5760");
  ASSERT_EQ(v4.endpoints.size(), 1u);
  EXPECT_EQ(v4.endpoints[0], tcp::endpoint(asio::ip::make_address("127.0.0.1"), 5760));
  const auto v6 = resolve_endpoint("[::1]:5760");
  ASSERT_EQ(v6.endpoints.size(), 1u);
  EXPECT_EQ(v6.endpoints[0], tcp::endpoint(asio::ip::make_address("::1"), 5760));
}

TEST(Link, ResolverFailureNamesTheResolver) {
  // An empty host fails inside getaddrinfo itself, without asking any server.
  const auto r = resolve_endpoint(":5760");
  EXPECT_TRUE(r.endpoints.empty());
  // rfind from position 0 matches only at the start, so this checks that the error begins with the
  // prefix.
  EXPECT_EQ(r.error.rfind("failed to lookup address information: ", 0), 0u) << r.error;
}

}  // namespace
}  // namespace tarnwick
