#include "ownership.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os_error.hpp"
#include "unique_fd.hpp"

namespace korvella::platform {
namespace fs = std::filesystem;

namespace {

constexpr mode_t OTHERS_WRITE = S_IWGRP | S_IWOTH;

bool ours_or_roots(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

std::string shown(const fs::path& path) { return path.string(); }

// Why `folder` could let another account change what lies below it, or
// nothing. `holds_file`: the program's own folder, where sticky does not help.
std::optional<std::string> folder_fault(const fs::path& folder, const struct stat& st,
                                        bool holds_file) {
  if (!S_ISDIR(st.st_mode)) return shown(folder) + " is not a folder";
  if (!ours_or_roots(st)) return shown(folder) + " belongs to another account";
  if ((st.st_mode & OTHERS_WRITE) == 0) return std::nullopt;
  if (!holds_file && (st.st_mode & S_ISVTX) != 0) return std::nullopt;
  return shown(folder) + " may be written by another account";
}

}  // namespace

Result<fs::path, ProgramRefusal> program_only_we_can_change(const fs::path& file) {
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(file.c_str(), nullptr),
                                                         &std::free);
  if (!real) return ProgramRefusal{{}, "it does not resolve: " + os_error_text(last_error())};
  const fs::path canonical(real.get());
  const auto refuse = [&](std::string why) { return ProgramRefusal{canonical, std::move(why)}; };

  const fs::path below_root = canonical.relative_path();
  const std::vector<fs::path> names(below_root.begin(), below_root.end());
  if (names.empty()) return refuse("/ is not a regular file");
  // From here on no name is looked up twice: each component is opened from
  // the folder already checked, so what was checked is what the path names.
  UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  fs::path walked("/");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!at) return refuse(shown(walked) + ": " + os_error_text(last_error()));
    struct stat st {};
    if (::fstat(at.get(), &st) != 0)
      return refuse(shown(walked) + ": " + os_error_text(last_error()));
    const bool last = i + 1 == names.size();
    if (auto fault = folder_fault(walked, st, last)) return refuse(std::move(*fault));
    // O_NOFOLLOW: a link put in since realpath fails here instead of leading on.
    const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
    at = UniqueFd(::openat(at.get(), names[i].c_str(), flags));
    walked /= names[i];
  }
  if (!at) return refuse(shown(walked) + ": " + os_error_text(last_error()));
  struct stat st {};
  if (::fstat(at.get(), &st) != 0)
    return refuse(shown(walked) + ": " + os_error_text(last_error()));
  if (!S_ISREG(st.st_mode)) return refuse(shown(walked) + " is not a regular file");
  if (!ours_or_roots(st)) return refuse(shown(walked) + " belongs to another account");
  if ((st.st_mode & OTHERS_WRITE) != 0)
    return refuse(shown(walked) + " may be written by another account");
  // A ProgramRefusal could be built from a path too: say which one this is.
  return {boost::system::in_place_value, canonical};
}

}  // namespace korvella::platform
