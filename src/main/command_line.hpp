#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/settings.hpp"

namespace tarnwick {

extern const std::string_view USAGE_TEXT;
extern const std::string_view AUTOSTART_NOTICE;

// What an argument list asks for, without acting on it.
struct ShowUsage {
  bool operator==(const ShowUsage&) const = default;
};
struct ShowAutostartNotice {
  bool operator==(const ShowAutostartNotice&) const = default;
};
using CommandLine = std::variant<Settings, ShowUsage, ShowAutostartNotice>;

CommandLine interpret_arguments(const std::vector<std::string>& args);

// The standard decimal parse of a port: optional '+', digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// Returns the settings, or ends the process: status 2 after the usage text,
// status 0 after the autostart notice.
Settings parse_command_line(const std::vector<std::string>& args);

[[noreturn]] void print_usage_and_exit();

}  // namespace tarnwick
