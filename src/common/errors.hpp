#pragma once
#include <string>

#include "common/asio.hpp"

namespace tarnwick {

// Errors that are part of normal operation (peer went away, operation
// cancelled, time limit reached): they end what they hit and are never shown.
bool is_routine_error(const error_code& ec);

// An I/O error as the program prints it: the system's description followed by
// " (os error N)" for operating-system errors.
std::string io_error_text(const error_code& ec);

}  // namespace tarnwick
