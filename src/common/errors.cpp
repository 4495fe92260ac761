/*
 * Sorts socket errors into the ends a session expects (is_routine_error) and formats the others
 * for printing (io_error_text).
 */
#include "common/errors.hpp"

#include <cstring>

namespace tarnwick {

bool is_routine_error(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::broken_pipe || ec == asio::error::timed_out ||
         ec == beast::error::timeout || ec == websocket::error::closed || ec == http::error::end_of_stream;
}

std::string io_error_text(const error_code& ec) {
  // OS-level codes from the system and generic categories get the C library's text plus the raw
  // number. Every other category keeps its own message().
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return std::string(std::strerror(ec.value())) + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

}  // namespace tarnwick
