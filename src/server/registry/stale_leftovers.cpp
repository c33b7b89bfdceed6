#include "registry/stale_leftovers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "registry/download_registry.hpp"
#include "registry/in_use_lock.hpp"
#include "registry/temp_files.hpp"
#include "registry/temp_names.hpp"
#include "text/ascii.hpp"

namespace korvella::registry {
namespace fs = std::filesystem;

namespace {

enum class Seen { Link, Directory, File, Other };

// What the path names, as far as it is ours: anything of another user, or
// that cannot be looked at, is Other and left alone.
Seen our_entry(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return Seen::Other;
  if (S_ISLNK(st.st_mode)) return Seen::Link;
  if (S_ISDIR(st.st_mode)) return Seen::Directory;
  if (S_ISREG(st.st_mode)) return Seen::File;
  return Seen::Other;
}

enum class Wanted { Directory, File, Either };

void remove_if_unused(const fs::path& path, Wanted wanted) {
  const Seen seen = our_entry(path);
  if (seen == Seen::Link) {
    // We never make links: one named like our entries is nobody's work.
    ::unlink(path.c_str());
    return;
  }
  const bool fits = (seen == Seen::Directory && wanted != Wanted::File) ||
                    (seen == Seen::File && wanted != Wanted::Directory);
  if (!fits) return;
  // Held while removing, so that nobody starts using it meanwhile.
  if (const platform::UniqueFd lock = lock_unused(path)) remove_tree_quietly(path);
}

std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path());
  return out;
}

bool is_lower_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = (i == 8 || i == 13 || i == 18 || i == 23)
                        ? c == '-'
                        : text::is_ascii_digit(c) || (c >= 'a' && c <= 'f');
    if (!ok) return false;
  }
  return true;
}

// mkstemp's and mkdtemp's six characters.
bool is_unique_part(std::string_view s) {
  if (s.size() != 6) return false;
  for (const char c : s)
    if (!text::is_ascii_alphanumeric(c)) return false;
  return true;
}

bool has_unique_part(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && is_unique_part(name.substr(prefix.size()));
}

void remove_stale_entry(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::string stand_in_prefix = std::string(STAGING_ROOT_NAME) + "-";
  if (name == STAGING_ROOT_NAME || has_unique_part(name, stand_in_prefix)) {
    remove_unused_results(path);
  } else if (has_unique_part(name, SPOOL_FILE_PREFIX)) {
    remove_if_unused(path, Wanted::File);
  } else {
    for (const std::string_view prefix : WORK_DIR_PREFIXES) {
      if (name.starts_with(prefix) && is_lower_uuid(std::string_view(name).substr(prefix.size()))) {
        remove_if_unused(path, Wanted::Directory);
        return;
      }
    }
  }
}

}  // namespace

void remove_unused_results(const fs::path& root) noexcept {
  try {
    const Seen seen = our_entry(root);
    if (seen == Seen::Link) {
      ::unlink(root.c_str());
      return;
    }
    if (seen != Seen::Directory) return;
    for (const fs::path& result : entries_of(root)) remove_if_unused(result, Wanted::Either);
    // Whoever uses the root holds it from before it makes a result in it
    // until its end; rmdir leaves a root that still holds anything.
    if (const platform::UniqueFd lock = lock_unused(root)) ::rmdir(root.c_str());
  } catch (...) {
    // Out of memory: what is left stays for the next start.
  }
}

void remove_stale_leftovers(const fs::path& temp_dir) noexcept {
  try {
    for (const fs::path& entry : entries_of(temp_dir)) remove_stale_entry(entry);
  } catch (...) {
    // Out of memory: what is left stays for the next start.
  }
}

}  // namespace korvella::registry
