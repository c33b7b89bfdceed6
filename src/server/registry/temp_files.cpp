#include "registry/temp_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/os_error.hpp"

namespace korvella::registry {
namespace fs = std::filesystem;

fs::path system_temp_dir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (!ec && !dir.empty()) return dir;
  // temp_directory_path refuses a TMPDIR that does not exist (yet); the
  // staging code creates missing parents, so use it all the same.
  if (const char* env = std::getenv("TMPDIR"); env != nullptr && *env != '\0') return env;
  return "/tmp";
}

Result<void> create_private_directory(const fs::path& dir) {
  std::error_code ec;
  if (const fs::path parent = dir.parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return ec;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) return platform::last_error();
  return {};
}

Result<void> ensure_private_directory(const fs::path& dir) {
  const auto created = create_private_directory(dir);
  if (created || created.error() != std::errc::file_exists) return created;
  // Someone else may have put a link, a file or a directory of their own
  // there; only a directory of ours is trusted with private files.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return platform::last_error();
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  if (st.st_uid != ::geteuid()) return std::make_error_code(std::errc::permission_denied);
  return {};
}

namespace {
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  if (fs::symlink_status(p, ec).type() == fs::file_type::directory) {
    // Go on past entries that cannot be read or removed.
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
      remove_quietly(it->path());
  }
  fs::remove(p, ec);
}
}  // namespace

void remove_tree_quietly(const fs::path& dir) noexcept {
  try {
    remove_quietly(dir);
  } catch (...) {
    // Path allocation failed: leave whatever is left.
  }
}

}  // namespace korvella::registry
