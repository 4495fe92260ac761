/*
 * Turns absolute http URL text and Location values into HttpUrl values. split cuts text into
 * scheme, authority, path and query views without copying. parse_http_url and resolve_location
 * choose which parts to use, and make_url builds the result: it refuses user information, an empty
 * host and bad ports, removes dot segments, and percent-encodes the path and query into target.
 * The views from split point into the caller's text, so they must be used before that text goes
 * away.
 */
#include "lan/http_url.hpp"

#include <charconv>

#include "common/text.hpp"

namespace tarnwick {

namespace {

// Upper-case digits, indexed by a 4-bit value: byte 0xC3 becomes "%C3".
constexpr std::string_view HEX = "0123456789ABCDEF";

// The parts of a URI reference; the fragment is never kept.
struct Reference {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
};

bool is_alpha(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_scheme_char(char c) {
  return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool equals_http(std::string_view scheme) {
  if (scheme.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    // OR with 0x20 folds upper-case letters to lower case, so "HTTP" and "Http" both match "http".
    if ((scheme[i] | 0x20) != "http"[i]) return false;
  }
  return true;
}

Reference split(std::string_view s) {
  Reference r;
  if (const auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  const auto colon = s.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_alpha(s[0])) {
    bool scheme = true;
    for (std::size_t i = 1; i < colon && scheme; ++i) scheme = is_scheme_char(s[i]);
    if (scheme) {
      r.scheme = s.substr(0, colon);
      s.remove_prefix(colon + 1);
    }
  }
  // An authority runs from "//" to the first "/" or "?", or to the end: "//h:81?x" gives authority
  // "h:81" and leaves "?x".
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    const auto end = s.find_first_of("/?");
    r.authority = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  const auto question = s.find('?');
  r.path = s.substr(0, question);
  if (question != std::string_view::npos) r.query = s.substr(question + 1);
  return r;
}

// RFC 3986, section 5.2.4: "/a/./b/../c" becomes "/a/c".
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  // Removes the last "/segment" from out, or all of out when it holds no slash.
  auto drop_last_segment = [&out] {
    const auto slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      drop_last_segment();
    } else if (in == "/..") {
      in = "/";
      drop_last_segment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Otherwise the first segment moves to out with its leading slash, if any; searching from 1
      // skips that slash.
      const auto end = in.find('/', 1);
      out += in.substr(0, end);
      in = end == std::string_view::npos ? std::string_view() : in.substr(end);
    }
  }
  return out;
}

// Whatever may not stand on a request line as it is goes out percent-encoded.
void append_encoded(std::string& out, std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Visible ASCII stays as it is, '%' included, so escapes already present pass through
    // unchanged; a space becomes "%20", and each byte of a UTF-8 character is encoded on its own.
    if (c >= 0x21 && c <= 0x7E) {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
}

std::optional<HttpUrl> make_url(std::string_view authority, std::string_view path,
                                std::optional<std::string_view> query) {
  // User information would be sent on as credentials: such URLs are not used.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  HttpUrl url;
  std::string_view port;
  // A bracketed IPv6 literal keeps its brackets in host: "[::1]:8080" gives host "[::1]" and port
  // 8080. Anything after "]" other than ":port" is refused.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = std::string(authority.substr(0, close + 1));
    const auto rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const auto colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (url.host.empty()) return std::nullopt;
  // An empty port ("h:") keeps 80. from_chars takes no sign, so "+80" fails, as do 0, 65536 and
  // trailing text such as "80x".
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
    url.port = static_cast<std::uint16_t>(value);
  }
  const std::string clean_path = remove_dot_segments(path);
  if (clean_path.empty() || clean_path.front() != '/') url.target.push_back('/');
  append_encoded(url.target, clean_path);
  if (query) {
    url.target += '?';
    append_encoded(url.target, *query);
  }
  return url;
}

}  // namespace

std::string HttpUrl::authority() const {
  std::string out;
  // Six bytes cover the ":" and up to five port digits.
  out.reserve(host.size() + 6);
  return out.append(host).append(":").append(std::to_string(port));
}

std::string HttpUrl::text() const {
  std::string out;
  out.reserve(16 + host.size() + target.size());
  out.append("http://").append(host);
  if (port != 80) out.append(":").append(std::to_string(port));
  return out.append(target);
}

std::optional<HttpUrl> parse_http_url(std::string_view text) {
  const Reference r = split(trim_blanks(text));
  // Only absolute URLs with an authority are taken, so "http:/x" and "/x" both give empty.
  if (!r.scheme || !equals_http(*r.scheme) || !r.authority) return std::nullopt;
  return make_url(*r.authority, r.path, r.query);
}

std::optional<HttpUrl> resolve_location(const HttpUrl& base, std::string_view location) {
  const Reference r = split(trim_blanks(location));
  if (r.scheme) {
    if (!equals_http(*r.scheme) || !r.authority) return std::nullopt;
    return make_url(*r.authority, r.path, r.query);
  }
  // A network-path reference such as "//h/x" keeps the base scheme, which is always http.
  if (r.authority) return make_url(*r.authority, r.path, r.query);

  const auto question = base.target.find('?');
  const std::string_view base_path = std::string_view(base.target).substr(0, question);
  std::optional<std::string_view> base_query;
  if (question != std::string::npos) base_query = std::string_view(base.target).substr(question + 1);
  const std::string authority = base.authority();
  // An empty path keeps the base path, and the base query stays only when the reference has none:
  // against base "/a/b?q", "" gives "/a/b?q" and "?p" gives "/a/b?p".
  if (r.path.empty()) return make_url(authority, base_path, r.query ? r.query : base_query);
  if (r.path.front() == '/') return make_url(authority, r.path, r.query);
  // A relative path replaces the last segment of the base path.
  std::string merged(base_path.substr(0, base_path.rfind('/') + 1));
  merged += r.path;
  return make_url(authority, merged, r.query);
}

}  // namespace tarnwick
