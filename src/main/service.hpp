#pragma once
#include <string>
#include <vector>

#include "common/settings.hpp"

namespace tarnwick {

// The process entry: parses the arguments (without the program name), starts
// the service and serves until the process is ended. Returns the exit status.
int run_process(const std::vector<std::string>& args);

}  // namespace tarnwick
