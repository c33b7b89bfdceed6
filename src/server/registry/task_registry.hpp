#pragma once
// TASKS: the state of every background task, keyed by task id.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "registry/guarded.hpp"
#include "registry/registry_clock.hpp"

namespace korvella::registry {

enum class TaskStatus { Running, Done, Error };

// "running", "done", "error".
std::string_view to_string(TaskStatus status) noexcept;

struct TaskRecord {
  std::uint8_t progress = 0;  // 0..100, never decreases
  TaskStatus status = TaskStatus::Running;
  std::string phase;  // "download" or "convert"
  std::optional<std::string> speed;
  std::optional<std::string> downloaded;
  std::optional<std::string> total;
  std::optional<std::string> eta;
  std::optional<std::string> download_id;
  std::optional<std::string> error;
  std::chrono::steady_clock::time_point expires_at;
};

inline constexpr std::chrono::seconds TASK_TTL{3600};

class TaskRegistry {
 public:
  // Called with the task id when a task ends, before its record changes and
  // without the registry's lock held.
  using EndHook = std::function<void(std::string_view task_id)>;

  explicit TaskRegistry(RegistryClock clock = registry_now, EndHook on_end = {});

  // Purges, then inserts a fresh record. A broken registry inserts nothing
  // but still gives the id it drew.
  std::string create_task();
  void update_progress(std::string_view task_id, std::uint8_t progress);
  void set_stage(std::string_view task_id, std::string_view phase, std::optional<std::string> speed,
                 std::optional<std::string> downloaded, std::optional<std::string> total,
                 std::optional<std::string> eta);
  void complete_task(std::string_view task_id, std::string_view download_id);
  void fail_task(std::string_view task_id, std::string_view message);
  // Drops every record whose expires_at is not later than now.
  void purge_expired_tasks();
  // A copy of the record; nothing for an unknown id or a broken registry.
  // Does not purge: readers that must not see expired records purge first.
  std::optional<TaskRecord> find_task(std::string_view task_id) const;

  bool broken() const { return tasks_.broken(); }
  void break_for_testing() { tasks_.break_for_testing(); }

 private:
  RegistryClock clock_;
  EndHook on_end_;
  Guarded<std::unordered_map<std::string, TaskRecord, StringKeyHash, std::equal_to<>>> tasks_;
};

// The process-wide registry on registry_now(); ending a task clears its
// entry in CANCELLED_TASKS first. Created on first use, never destroyed.
TaskRegistry& TASKS();

}  // namespace korvella::registry
