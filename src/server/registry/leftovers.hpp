#pragma once
// What the service leaves running or on disk while it works: the process
// groups of its tools, the jobs' working directories, upload spool files and
// the staging root. When the process ends, end_all() takes them away at once.
// From then on nothing new is started or created: whatever is made in a race
// with the end either is kept here before end_all() runs, or is refused.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>

#include "result.hpp"

namespace korvella::registry {

class Leftovers {
 public:
  // What `make` creates is kept for end_all() under the path it reports.
  enum class Keep { Yes, No };

  // Runs `make` under the lock, unless the end has begun (then it fails with
  // operation_canceled and `make` does not run). On success `make` answers
  // the path it created; with Keep::Yes that path is removed by end_all().
  Result<void> create(const std::function<Result<std::filesystem::path>()>& make,
                      Keep keep = Keep::Yes);
  // The path is gone or handed over: end_all() leaves it alone.
  void forget(const std::filesystem::path& path) noexcept;

  // A started tool's process group. Once the end has begun the group is
  // killed at once and the answer is false.
  bool add_process_group(pid_t pgid) noexcept;
  // Called before the group's leader is reaped, so that its id cannot have
  // been taken by another process while it is kept here.
  void remove_process_group(pid_t pgid) noexcept;

  // Kills every process group kept (SIGKILL, no waiting), removes every path
  // kept, and refuses all further creation. Returns within a few tens of ms;
  // safe from any thread and more than once.
  void end_all() noexcept;
  bool ending() const noexcept;

 private:
  mutable std::mutex mutex_;
  bool ending_ = false;
  std::set<pid_t> groups_;
  std::set<std::filesystem::path> paths_;
};

// The process-wide instance; created on first use, never destroyed.
Leftovers& LEFTOVERS();

}  // namespace korvella::registry
