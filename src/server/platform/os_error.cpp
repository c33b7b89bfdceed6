/*
 * Wraps errno in the system category, and formats an error code as its message followed by its
 * number.
 */
#include "platform/os_error.hpp"

#include <cerrno>

namespace korvella::platform {

std::error_code last_error() noexcept { return {errno, std::system_category()}; }

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace korvella::platform
