/*
 * Applies the LAN-proxy gates: the request's origin must be listed, and the agent address must be
 * a strictly written private or loopback IPv4 address. The refusals and the CORS preflight answer
 * are built here too.
 */
#include "lan/access_policy.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "hosted_origins.hpp"

namespace tarnwick {

std::optional<std::string_view> request_origin(const RequestHead& head) {
  const auto origin = first_header(head, "origin");
  // An origin holding bytes outside TAB and visible ASCII counts as absent, so it never matches
  // and is never echoed back.
  if (!origin || !is_plain_header_text(*origin)) return std::nullopt;
  return origin;
}

bool is_origin_allowed(std::optional<std::string_view> origin, const std::vector<std::string>& allowed_origins) {
  if (!origin) return false;
  // Matching is exact and case-sensitive, over the built-in dev origins, then the configured ones,
  // then the hosted ones.
  const auto equal = [&](std::string_view candidate) { return candidate == *origin; };
  return std::any_of(std::begin(DEV_ORIGINS), std::end(DEV_ORIGINS), equal) ||
         std::any_of(allowed_origins.begin(), allowed_origins.end(), equal) ||
         std::any_of(HOSTED_ORIGINS.begin(), HOSTED_ORIGINS.end(), equal);
}

std::optional<asio::ip::address_v4> parse_agent_target(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  std::array<unsigned, 4> octets{};
  std::size_t pos = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    if (k > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // Each octet reads at most three digits, so "1234.0.0.1" stops after "123" and then fails on
    // the missing dot.
    while (pos < text.size() && pos - start < 3 && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    octets[k] = value;
  }
  if (pos != text.size()) return std::nullopt;
  const unsigned a = octets[0];
  const unsigned b = octets[1];
  const bool accepted =
      a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
  if (!accepted) return std::nullopt;
  return asio::ip::address_v4({static_cast<unsigned char>(octets[0]), static_cast<unsigned char>(octets[1]),
                               static_cast<unsigned char>(octets[2]), static_cast<unsigned char>(octets[3])});
}

Response origin_refusal() {
  return text_response(403, "origin not allowed");
}

Response target_refusal() {
  return text_response(403, "target must be a private IPv4 address");
}

Response agent_preflight(const BridgeState& state, const RequestHead& head) {
  const auto origin = request_origin(head);
  if (!is_origin_allowed(origin, state.allowed_origins)) return origin_refusal();
  // is_origin_allowed is false for an absent origin, so *origin is present here. The 600-second
  // max-age lets the browser cache this preflight.
  return Response{204,
                  {{"access-control-allow-origin", std::string(*origin)},
                   {"access-control-allow-methods", "GET, POST, PUT, DELETE, OPTIONS"},
                   {"access-control-allow-headers", "x-tarnwick-key, content-type"},
                   {"access-control-max-age", "600"}},
                  {}};
}

}  // namespace tarnwick
