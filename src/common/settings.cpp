/*
 * Formats a LinkKind two ways: a short label, and a debug form. The debug form quotes the TCP
 * endpoint and escapes it, so control and invisible characters show up in the banner.
 */
#include "common/settings.hpp"

#include <cstdio>

namespace tarnwick {

std::string link_label(const LinkKind& link) {
  if (const auto* udp = std::get_if<UdpLink>(&link)) return "udp:" + std::to_string(udp->port);
  return "tcp:" + std::get<TcpLink>(link).endpoint;
}

namespace {

// Decodes one UTF-8 sequence at text[i]; the text is known to be valid UTF-8.
char32_t next_code_point(const std::string& text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return text[i++];
  // The lead byte sets how many continuation bytes follow, and the mask 0x3F >> extra keeps the
  // lead's payload bits. For example, lead 0xE2 gives extra 2 and keeps its low 4 bits.
  const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  char32_t cp = lead & (0x3F >> extra);
  // The bound stops reading at the end of the text, but i still advances by the full sequence
  // length.
  for (int k = 1; k <= extra && i + k < text.size(); ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += extra + 1;
  return cp;
}

// Characters written as \u{..} in the debug form: control characters and the
// Unicode separators and format characters that would not print.
bool is_unprintable(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xD800 && cp <= 0xDFFF);
}

}  // namespace

std::string link_debug_form(const LinkKind& link) {
  if (const auto* udp = std::get_if<UdpLink>(&link)) return "Udp(" + std::to_string(udp->port) + ")";
  const std::string& text = std::get<TcpLink>(link).endpoint;
  std::string out = "Tcp(\"";
  // next_code_point advances i by one whole character each turn.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(text, i);
    // Quote, backslash, tab, CR and LF get short escapes; for example, the endpoint a"b prints as
    // Tcp("a\"b").
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (is_unprintable(cp)) {
          char hex[16];
          std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(cp));
          out += hex;
        } else {
          // Printable characters are copied as their original bytes, not re-encoded from cp.
          out.append(text, start, i - start);
        }
    }
  }
  out += "\")";
  return out;
}

}  // namespace tarnwick
