#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

bool is_valid_utf8(std::string_view text);

// Percent-decodes a URL path segment. A '%' not followed by two hex digits
// stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace tarnwick
