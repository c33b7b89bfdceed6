/*
 * Takes the flock marks on entries in the temporary directory. lock_in_use waits for a shared
 * lock, and lock_unused tries once for an exclusive one without waiting. Both open the entry the
 * same way, then check through names_same_entry that the path still names what they locked. That
 * check catches an entry that was removed or replaced between the open and the lock.
 */
#include "registry/in_use_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/os_error.hpp"
#include "platform/retry.hpp"

namespace korvella::registry {
namespace {

// Read-only is enough for flock, and works for directories and our 0600
// files alike; O_NONBLOCK keeps a FIFO put there from stalling the open.
platform::UniqueFd open_entry(const std::filesystem::path& path) {
  return platform::UniqueFd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

}  // namespace

bool names_same_entry(const platform::UniqueFd& fd, const std::filesystem::path& path) noexcept {
  struct stat held {
  }, named{};
  if (!fd || ::fstat(fd.get(), &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  // Device and inode together identify the entry. lstat makes a link at the path compare as the
  // link itself, so it never matches the entry we hold.
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

Result<platform::UniqueFd> lock_in_use(const std::filesystem::path& path) {
  platform::UniqueFd fd = open_entry(path);
  if (!fd) return platform::last_error();
  if (platform::retry_on_eintr([&] { return ::flock(fd.get(), LOCK_SH); }) != 0)
    return platform::last_error();
  if (!names_same_entry(fd, path))
    return std::make_error_code(std::errc::no_such_file_or_directory);
  return fd;
}

platform::UniqueFd lock_unused(const std::filesystem::path& path) {
  platform::UniqueFd fd = open_entry(path);
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !names_same_entry(fd, path)) return {};
  return fd;
}

}  // namespace korvella::registry
