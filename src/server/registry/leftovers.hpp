#pragma once
// What the service leaves running or on disk while it works: the process
// groups of its tools, the jobs' working directories, upload spool files, the
// staging root and the results in it. When the process ends, end_all() takes
// them away at once. From then on nothing new is started or created: whatever
// is made in a race with the end either is kept here before end_all() runs,
// or is refused.
//
// Every path kept here is also marked in use (in_use_lock.hpp) until it is
// forgotten, so that another copy of the service starting meanwhile, which
// removes what killed runs left (stale_leftovers.hpp), leaves it alone.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "platform/unique_fd.hpp"
#include "result.hpp"

namespace korvella::registry {

class Leftovers {
 public:
  // Yes: the path is ours alone, and end_all() removes it whole. Shared: a
  // directory that other copies of the service may use at the same time
  // (the staging root); end_all() removes only what nobody else uses in it.
  enum class Keep { Yes, Shared };

  // Runs `make` under the lock, unless the end has begun (then it fails with
  // operation_canceled and `make` does not run). On success `make` answers
  // the path it created (or, for Shared, made sure of); that path is kept,
  // and marked in use before create() returns. When a sweep took what `make`
  // made before it was marked, `make` runs again.
  Result<void> create(const std::function<Result<std::filesystem::path>()>& make,
                      Keep keep = Keep::Yes);
  // The path is gone or handed over: end_all() leaves it alone, and it is no
  // longer marked in use.
  void forget(const std::filesystem::path& path) noexcept;

  // Runs `start` under the lock, unless the end has begun (then it fails
  // with operation_canceled and `start` does not run). `start` starts a tool
  // that leads a process group of its own and answers its id, which is kept:
  // end_all() kills every tool started before it, and none starts after it.
  Result<pid_t> start_process_group(const std::function<Result<pid_t>()>& start);
  // Called before the group's leader is reaped, so that its id cannot have
  // been taken by another process while it is kept here.
  void remove_process_group(pid_t pgid) noexcept;

  // Kills every process group kept (SIGKILL, not waiting for them to die),
  // removes every path kept, and refuses all further creation. A tool start
  // under way holds the lock: end_all() waits for it, and then kills that
  // tool too. Returns within a few tens of ms of that; safe from any thread
  // and more than once.
  void end_all() noexcept;

 private:
  struct Kept {
    platform::UniqueFd in_use;  // empty when the lock could not be taken
    bool shared = false;
  };

  std::mutex mutex_;
  bool ending_ = false;
  std::set<pid_t> groups_;
  std::map<std::filesystem::path, Kept> paths_;
};

// The process-wide instance; created on first use, never destroyed.
Leftovers& LEFTOVERS();

// A path kept in LEFTOVERS(), forgotten there when this goes: for an entry
// whose end is not one place in the code (a staged result's directory).
class KeptPath {
 public:
  KeptPath() = default;
  explicit KeptPath(std::filesystem::path path) noexcept : path_(std::move(path)) {}
  KeptPath(KeptPath&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  KeptPath& operator=(KeptPath&& other) noexcept {
    if (this != &other) {
      release();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  KeptPath(const KeptPath&) = delete;
  KeptPath& operator=(const KeptPath&) = delete;
  ~KeptPath() { release(); }

 private:
  void release() noexcept;
  std::filesystem::path path_;
};

}  // namespace korvella::registry
