#include "ownership.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace korvella::platform {
namespace fs = std::filesystem;

namespace {

constexpr mode_t OTHERS_WRITE = S_IWGRP | S_IWOTH;

bool ours_or_roots(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

bool folder_keeps_our_names(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !ours_or_roots(st)) return false;
  return (st.st_mode & OTHERS_WRITE) == 0 || (st.st_mode & S_ISVTX) != 0;
}

fs::path folder_of(const fs::path& file) {
  return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

}  // namespace

bool only_we_can_change(const fs::path& file) {
  struct stat entry {};
  if (::lstat(file.c_str(), &entry) != 0 || !ours_or_roots(entry)) return false;
  if (!folder_keeps_our_names(folder_of(file))) return false;
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(file.c_str(), nullptr),
                                                         &std::free);
  if (!real) return false;
  struct stat target {};
  if (::stat(real.get(), &target) != 0 || !S_ISREG(target.st_mode) || !ours_or_roots(target) ||
      (target.st_mode & OTHERS_WRITE) != 0)
    return false;
  return folder_keeps_our_names(folder_of(real.get()));
}

}  // namespace korvella::platform
