#include "registry/file_mode.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/os_error.hpp"

namespace korvella::registry {

namespace {

std::error_code system_error(int value) { return {value, std::system_category()}; }

}  // namespace

Result<OwnFile> open_own_file(const std::filesystem::path& path, FileUse use) {
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer; reads
  // of a regular file ignore it.
  const int how = use == FileUse::Read ? O_RDONLY | O_NONBLOCK : O_PATH;
  OwnFile file{platform::UniqueFd(::open(path.c_str(), how | O_NOFOLLOW | O_CLOEXEC)), {}};
  if (!file.fd) return platform::last_error();
  if (::fstat(file.fd.get(), &file.status) != 0) return platform::last_error();
  // O_PATH | O_NOFOLLOW opens a link itself instead of refusing it.
  if (S_ISLNK(file.status.st_mode)) return system_error(ELOOP);
  if (!S_ISREG(file.status.st_mode)) return system_error(EINVAL);
  if (file.status.st_nlink != 1) return system_error(EMLINK);
  return file;
}

Result<void> set_regular_file_mode(const std::filesystem::path& path, mode_t mode) {
  auto file = open_own_file(path, FileUse::Mode);
  if (!file) return file.error();
  // fchmod refuses an O_PATH descriptor (EBADF); its /proc entry leads to
  // the very file opened, whatever becomes of `path` meanwhile.
  const std::string opened = "/proc/self/fd/" + std::to_string(file->fd.get());
  if (::chmod(opened.c_str(), mode) == 0) return {};
  const std::error_code error = platform::last_error();
  if (mode_not_kept(error)) return {};
  return error;
}

bool mode_not_kept(const std::error_code& error) noexcept {
  return error.category() == std::system_category() &&
         (error.value() == EPERM || error.value() == EOPNOTSUPP);
}

}  // namespace korvella::registry
