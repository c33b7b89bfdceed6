/*
 * Creates job working directories through LEFTOVERS() and removes them again, tests a tool's
 * output file, and turns a finished output into the task's result.
 */
#include "jobs/work_dir.hpp"

#include <optional>
#include <system_error>

#include "registry/download_registry.hpp"
#include "registry/leftovers.hpp"
#include "registry/task_registry.hpp"

namespace korvella::jobs {

Result<void> create_work_dir(const std::filesystem::path& path) {
  return registry::LEFTOVERS().create([&]() -> Result<std::filesystem::path> {
    // The directory is made inside LEFTOVERS().create, which is given the path on success. A
    // creation error is passed back as the failure.
    if (auto created = registry::create_private_directory(path); !created) return created.error();
    return path;
  });
}

void WorkDir::remove() noexcept {
  if (path_.empty()) return;
  registry::remove_tree_quietly(path_);
  registry::LEFTOVERS().forget(path_);
  // Clearing the path makes later calls do nothing, the destructor's included.
  path_.clear();
}

bool non_empty_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  const auto size = std::filesystem::file_size(path, ec);
  return !ec && size > 0;
}

void finish_with_result(const std::string& task_id, WorkDir& dir,
                        const std::filesystem::path& output, std::string_view file_name,
                        std::string_view staging_failed) {
  const Result<std::string> download_id = registry::DOWNLOADS().stage_download(output, file_name);
  // Removal comes after staging, which still reads the output inside the directory. It comes
  // before the task update, so the task never ends while the directory remains.
  dir.remove();
  if (download_id) {
    registry::TASKS().complete_task(task_id, *download_id);
  } else {
    registry::TASKS().fail_task(task_id, staging_failed);
  }
}

}  // namespace korvella::jobs
