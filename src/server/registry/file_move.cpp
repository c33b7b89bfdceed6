#include "registry/file_move.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/os_error.hpp"
#include "platform/retry.hpp"
#include "platform/unique_fd.hpp"
#include "registry/file_mode.hpp"
#include "registry/ids.hpp"

namespace korvella::registry {
namespace fs = std::filesystem;

namespace {

using platform::last_error;
using platform::UniqueFd;

Result<void> copy_contents(int in, int out) {
  constexpr std::size_t CHUNK = 1 << 20;
  const auto buffer = std::make_unique<char[]>(CHUNK);
  for (;;) {
    const ssize_t got = platform::retry_on_eintr([&] { return ::read(in, buffer.get(), CHUNK); });
    if (got < 0) return last_error();
    if (got == 0) return {};
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = platform::retry_on_eintr(
          [&] { return ::write(out, buffer.get() + done, static_cast<std::size_t>(got - done)); });
      if (put < 0) return last_error();
      done += put;
    }
  }
}

struct TempFile {
  UniqueFd fd;
  fs::path path;
};

// Creates a private (0600) file with a fresh name in `dir`.
Result<TempFile> create_temp_beside(const fs::path& dir) {
  for (int attempt = 0;; ++attempt) {
    fs::path path = dir / (".korvella-move-" + new_uuid_v4() + ".part");
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) return TempFile{std::move(fd), std::move(path)};
    const std::error_code ec = last_error();
    if (ec != std::errc::file_exists || attempt == 8) return ec;
  }
}

// Copies `in` into the fresh file with `mode` (where the file system keeps
// one), on disk and closed, so that only a complete copy is ever renamed
// into place.
Result<void> write_copy(int in, mode_t mode, UniqueFd& out) {
  if (auto copied = copy_contents(in, out.get()); !copied) return copied;
  if (::fchmod(out.get(), mode) != 0 && !mode_not_kept(last_error())) return last_error();
  if (::fsync(out.get()) != 0) return last_error();
  return platform::close_reporting(out);
}

bool has_nul(const fs::path& p) noexcept { return p.native().find('\0') != std::string::npos; }

}  // namespace

Result<void> move_file(const fs::path& source, const fs::path& destination) {
  // A NUL byte would silently cut the path short in the system call.
  if (has_nul(source) || has_nul(destination))
    return std::error_code(EINVAL, std::system_category());
  if (::rename(source.c_str(), destination.c_str()) == 0) return {};
  if (errno != EXDEV) return last_error();
  return move_across_devices(source, destination);
}

Result<void> move_across_devices(const fs::path& source, const fs::path& destination) {
  if (has_nul(source) || has_nul(destination))
    return std::error_code(EINVAL, std::system_category());
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return last_error();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return last_error();

  // Copy under a temporary name so that a failed copy never leaves a
  // truncated destination nor destroys the file it would replace.
  auto temp = create_temp_beside(destination.parent_path());
  if (!temp) return temp.error();
  Result<void> copied = write_copy(in.get(), st.st_mode & 0777, temp->fd);
  if (copied && ::rename(temp->path.c_str(), destination.c_str()) != 0) copied = last_error();
  if (!copied) {
    ::unlink(temp->path.c_str());
    return copied;
  }
  if (::unlink(source.c_str()) != 0) return last_error();
  return {};
}

}  // namespace korvella::registry
