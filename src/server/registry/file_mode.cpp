#include "registry/file_mode.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace korvella::registry {

Result<void> set_regular_file_mode(const std::filesystem::path& path, mode_t mode) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return platform::last_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return platform::last_error();
  if (!S_ISREG(st.st_mode)) return std::error_code(EINVAL, std::system_category());
  if (::fchmod(fd.get(), mode) != 0) return platform::last_error();
  return {};
}

}  // namespace korvella::registry
