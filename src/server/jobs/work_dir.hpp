#pragma once
// A job's private working directory, the test of the file a tool left there,
// and the hand-over of that file as the task's result.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "registry/temp_files.hpp"
#include "result.hpp"

namespace korvella::jobs {

// Creates a job's working directory (private, missing parents as usual) and
// keeps it in LEFTOVERS(), so that the end of the process removes it too and
// another copy of the service starting meanwhile leaves it alone. Its name
// must start with one of registry::WORK_DIR_PREFIXES, or the next start
// after a crash does not know it. Fails once the service is ending.
Result<void> create_work_dir(const std::filesystem::path& path);

// The job's working directory, made by create_work_dir. Removed explicitly
// where the order of removal and task update matters; the destructor covers
// the paths that never get there (an exception, or the runtime dropping the
// job).
class WorkDir {
 public:
  explicit WorkDir(std::filesystem::path path) : path_(std::move(path)) {}
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  ~WorkDir() { remove(); }

  const std::filesystem::path& path() const noexcept { return path_; }
  void remove() noexcept;

 private:
  std::filesystem::path path_;
};

// A file that exists, whose metadata can be read and that holds at least one
// byte.
bool non_empty_file(const std::filesystem::path& path);

// Stages `output` (inside `dir`) for download as `file_name`, removes `dir`,
// and only then ends the task: "done" with the download id, or "error" with
// `staging_failed`. A client that sees the task end finds nothing of the job
// left in the temporary directory.
void finish_with_result(const std::string& task_id, WorkDir& dir,
                        const std::filesystem::path& output, std::string_view file_name,
                        std::string_view staging_failed);

}  // namespace korvella::jobs
