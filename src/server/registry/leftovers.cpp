#include "registry/leftovers.hpp"

#include <signal.h>

#include <chrono>
#include <thread>
#include <utility>

#include "registry/in_use_lock.hpp"
#include "registry/stale_leftovers.hpp"
#include "registry/temp_files.hpp"

namespace korvella::registry {
namespace fs = std::filesystem;

namespace {
// A sweep takes a fresh entry at most once (it runs at a service's start),
// so a second try nearly always holds; the bound only stops a loop.
constexpr int MAKE_ATTEMPTS = 4;
}  // namespace

Result<void> Leftovers::create(const std::function<Result<fs::path>()>& make, Keep keep) {
  std::lock_guard lock(mutex_);
  if (ending_) return std::make_error_code(std::errc::operation_canceled);
  for (int attempt = 1;; ++attempt) {
    Result<fs::path> made = make();
    if (!made) return made.error();
    if (made->empty()) return {};
    const auto kept = paths_.find(*made);
    if (kept != paths_.end() && names_same_entry(kept->second.in_use, *made)) return {};
    Result<platform::UniqueFd> in_use = lock_in_use(*made);
    if (!in_use && in_use.error() == std::errc::no_such_file_or_directory) {
      // Swept away between its creation and the lock.
      if (attempt < MAKE_ATTEMPTS) continue;
      return in_use.error();
    }
    // Without a lock (out of descriptors, a file system without flock) the
    // work goes on all the same, only unmarked.
    Kept entry{in_use ? std::move(*in_use) : platform::UniqueFd(), keep == Keep::Shared};
    try {
      paths_.insert_or_assign(std::move(*made), std::move(entry));
    } catch (...) {
      // Out of memory: the path is not removed at the end, nothing worse.
    }
    return {};
  }
}

void Leftovers::forget(const fs::path& path) noexcept {
  std::lock_guard lock(mutex_);
  if (const auto it = paths_.find(path); it != paths_.end()) paths_.erase(it);
}

Result<pid_t> Leftovers::start_process_group(const std::function<Result<pid_t>()>& start) {
  std::lock_guard lock(mutex_);
  if (ending_) return std::make_error_code(std::errc::operation_canceled);
  Result<pid_t> started = start();
  if (!started) return started;
  try {
    groups_.insert(*started);
  } catch (...) {
    // Out of memory: the tool still ends with the process (its death signal).
  }
  return started;
}

void Leftovers::remove_process_group(pid_t pgid) noexcept {
  std::lock_guard lock(mutex_);
  groups_.erase(pgid);
}

void Leftovers::end_all() noexcept {
  std::map<fs::path, Kept> paths;
  {
    // Killed under the lock: a leader still kept here is not reaped yet, so
    // its id still names its own group.
    std::lock_guard lock(mutex_);
    ending_ = true;
    for (const pid_t pgid : groups_) ::kill(-pgid, SIGKILL);
    groups_.clear();
    paths.swap(paths_);
  }
  const auto remove_own = [&] {
    for (const auto& [path, kept] : paths)
      if (!kept.shared) remove_tree_quietly(path);
  };
  remove_own();
  // A tool killed in the middle of a call that creates a file, or a job that
  // was moving a file in, may finish that one step after the first pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  remove_own();
  // Our results are gone; another copy's stay in a root it still uses.
  for (auto& [path, kept] : paths) kept.in_use.reset();
  for (const auto& [path, kept] : paths)
    if (kept.shared) remove_unused_results(path);
}

Leftovers& LEFTOVERS() {
  // Leaked on purpose: jobs may still touch it while the process exits.
  static Leftovers* const leftovers = new Leftovers;
  return *leftovers;
}

void KeptPath::release() noexcept {
  if (path_.empty()) return;
  LEFTOVERS().forget(path_);
  path_.clear();
}

}  // namespace korvella::registry
