/*
 * Closes a UniqueFd's descriptor at once and reports any failure except EINTR.
 */
#include "platform/unique_fd.hpp"

#include <cerrno>

#include "platform/os_error.hpp"

namespace korvella::platform {

Result<void> close_reporting(UniqueFd& fd) noexcept {
  // Releasing first leaves the owner empty, so its destructor never closes that number a second
  // time.
  if (::close(fd.release()) != 0 && errno != EINTR) return last_error();
  return {};
}

}  // namespace korvella::platform
