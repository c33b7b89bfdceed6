#pragma once
// What the two YouTube jobs share: their private work directory and the
// test of the file a tool left behind.
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "registry/temp_files.hpp"

namespace korvella::youtube_jobs {

// The job's work directory. Removed explicitly where the order of removal and
// task update matters; the destructor covers the paths that never get there
// (an exception, or the runtime dropping the job).
class WorkDir {
 public:
  explicit WorkDir(std::filesystem::path path) : path_(std::move(path)) {}
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  ~WorkDir() { remove(); }

  const std::filesystem::path& path() const noexcept { return path_; }
  void remove() noexcept {
    if (!path_.empty()) remove_tree_quietly(path_);
    path_.clear();
  }

 private:
  std::filesystem::path path_;
};

// A file that exists, whose metadata can be read and that holds at least one
// byte.
inline bool non_empty_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  const auto size = std::filesystem::file_size(path, ec);
  return !ec && size > 0;
}

}  // namespace korvella::youtube_jobs
