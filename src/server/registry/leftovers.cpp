#include "registry/leftovers.hpp"

#include <signal.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "registry/temp_files.hpp"

namespace korvella::registry {
namespace fs = std::filesystem;

Result<void> Leftovers::create(const std::function<Result<fs::path>()>& make, Keep keep) {
  std::lock_guard lock(mutex_);
  if (ending_) return std::make_error_code(std::errc::operation_canceled);
  Result<fs::path> made = make();
  if (!made) return made.error();
  if (keep == Keep::No || made->empty()) return {};
  try {
    paths_.insert(std::move(*made));
  } catch (...) {
    // Out of memory: the path is not removed at the end, nothing worse.
  }
  return {};
}

void Leftovers::forget(const fs::path& path) noexcept {
  std::lock_guard lock(mutex_);
  if (const auto it = paths_.find(path); it != paths_.end()) paths_.erase(it);
}

bool Leftovers::add_process_group(pid_t pgid) noexcept {
  std::lock_guard lock(mutex_);
  if (ending_) {
    ::kill(-pgid, SIGKILL);
    return false;
  }
  try {
    groups_.insert(pgid);
  } catch (...) {
  }
  return true;
}

void Leftovers::remove_process_group(pid_t pgid) noexcept {
  std::lock_guard lock(mutex_);
  groups_.erase(pgid);
}

void Leftovers::end_all() noexcept {
  std::set<fs::path> paths;
  {
    // Killed under the lock: a leader still kept here is not reaped yet, so
    // its id still names its own group.
    std::lock_guard lock(mutex_);
    ending_ = true;
    for (const pid_t pgid : groups_) ::kill(-pgid, SIGKILL);
    groups_.clear();
    paths.swap(paths_);
  }
  for (const auto& path : paths) remove_tree_quietly(path);
  // A tool killed in the middle of a call that creates a file, or a job that
  // was moving a file in, may finish that one step after the first pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const auto& path : paths) remove_tree_quietly(path);
}

bool Leftovers::ending() const noexcept {
  std::lock_guard lock(mutex_);
  return ending_;
}

Leftovers& LEFTOVERS() {
  // Leaked on purpose: jobs may still touch it while the process exits.
  static Leftovers* const leftovers = new Leftovers;
  return *leftovers;
}

}  // namespace korvella::registry
