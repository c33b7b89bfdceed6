#include "registry/file_move.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "registry/ids.hpp"

namespace korvella::registry {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  bool ok() const noexcept { return fd_ >= 0; }
  // Closes now, reporting the error that close gives (a late write error).
  std::error_code close() noexcept {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return last_error();
    return {};
  }

 private:
  int fd_;
};

std::error_code copy_contents(int in, int out) {
  constexpr std::size_t CHUNK = 1 << 20;
  const auto buffer = std::make_unique<char[]>(CHUNK);
  for (;;) {
    const ssize_t got = ::read(in, buffer.get(), CHUNK);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (got == 0) return {};
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buffer.get() + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      done += put;
    }
  }
}

// Creates a private (0600) file with a fresh name in `dir`; its descriptor,
// or -1 with `ec` set.
int create_temp_beside(const fs::path& dir, fs::path& path, std::error_code& ec) {
  for (int attempt = 0;; ++attempt) {
    path = dir / (".korvella-move-" + new_uuid_v4() + ".part");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    ec = last_error();
    if (ec != std::errc::file_exists || attempt == 8) return -1;
  }
}

bool has_nul(const fs::path& p) noexcept { return p.native().find('\0') != std::string::npos; }

}  // namespace

std::error_code move_file(const fs::path& source, const fs::path& destination) {
  // A NUL byte would silently cut the path short in the system call.
  if (has_nul(source) || has_nul(destination)) return {EINVAL, std::system_category()};
  if (::rename(source.c_str(), destination.c_str()) == 0) return {};
  if (errno != EXDEV) return last_error();
  return move_across_devices(source, destination);
}

std::error_code move_across_devices(const fs::path& source, const fs::path& destination) {
  if (has_nul(source) || has_nul(destination)) return {EINVAL, std::system_category()};
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return last_error();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return last_error();

  // Copy under a temporary name so that a failed copy never leaves a
  // truncated destination nor destroys the file it would replace.
  fs::path temp;
  std::error_code ec;
  Fd out(create_temp_beside(destination.parent_path(), temp, ec));
  if (!out.ok()) return ec;
  ec = copy_contents(in.get(), out.get());
  if (!ec && ::fchmod(out.get(), st.st_mode & 0777) != 0) ec = last_error();
  if (!ec && ::fsync(out.get()) != 0) ec = last_error();
  if (const std::error_code closed = out.close(); !ec) ec = closed;
  if (!ec && ::rename(temp.c_str(), destination.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(temp.c_str());
    return ec;
  }
  if (::unlink(source.c_str()) != 0) return last_error();
  return {};
}

}  // namespace korvella::registry
