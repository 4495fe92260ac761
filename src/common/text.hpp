#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

bool is_valid_utf8(std::string_view text);

// Only TAB and visible ASCII (0x20..0x7E): a header value that can be passed
// on or echoed as it is.
bool is_plain_header_text(std::string_view text);

// Without the blanks (SP and TAB) at either end.
std::string_view trim_blanks(std::string_view text);

// Percent-decodes a URL path segment. A '%' not followed by two hex digits
// stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace tarnwick
