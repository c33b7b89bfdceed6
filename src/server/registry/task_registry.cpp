/*
 * Keeps task records in a Guarded map. create_task purges expired records and inserts one that
 * expires TASK_TTL after the clock's now. The updaters change only records that are still present,
 * and complete_task and fail_task run the end hook before they change the record. Every access
 * goes through Guarded::with, so once the map is broken each call does nothing and find_task
 * answers nothing.
 */
#include "registry/task_registry.hpp"

#include <algorithm>
#include <utility>

#include "registry/cancel_registry.hpp"
#include "registry/ids.hpp"

namespace korvella::registry {

std::string_view to_string(TaskStatus status) noexcept {
  switch (status) {
    case TaskStatus::Running: return "running";
    case TaskStatus::Done: return "done";
    case TaskStatus::Error: return "error";
  }
  // Reached only for a value outside the enum's three cases.
  return "error";
}

TaskRegistry::TaskRegistry(RegistryClock clock, EndHook on_end)
    : clock_(std::move(clock)), on_end_(std::move(on_end)) {}

std::string TaskRegistry::create_task() {
  purge_expired_tasks();
  std::string id = new_uuid_v4();
  TaskRecord record;
  record.phase = "download";
  // Expiry counts from creation, not from the last update: 3600 s after the clock's now at insert.
  record.expires_at = clock_() + TASK_TTL;
  tasks_.with([&](auto& tasks) { tasks.insert_or_assign(id, std::move(record)); });
  return id;
}

void TaskRegistry::update_progress(std::string_view task_id, std::uint8_t progress) {
  // Clamped to 100 and applied only when higher: 40 then 30 leaves 40, and 250 gives 100.
  const std::uint8_t target = std::min<std::uint8_t>(progress, 100);
  tasks_.with([&](auto& tasks) {
    if (auto it = tasks.find(task_id); it != tasks.end() && target > it->second.progress)
      it->second.progress = target;
  });
}

void TaskRegistry::set_stage(std::string_view task_id, std::string_view phase,
                             std::optional<std::string> speed,
                             std::optional<std::string> downloaded,
                             std::optional<std::string> total, std::optional<std::string> eta) {
  tasks_.with([&](auto& tasks) {
    auto it = tasks.find(task_id);
    if (it == tasks.end()) return;
    TaskRecord& r = it->second;
    // An optional left out is cleared, not carried over from the previous stage.
    r.phase = phase;
    r.speed = std::move(speed);
    r.downloaded = std::move(downloaded);
    r.total = std::move(total);
    r.eta = std::move(eta);
  });
}

void TaskRegistry::complete_task(std::string_view task_id, std::string_view download_id) {
  // The cancel request goes first, in a lock cycle of its own: a record that
  // reads done has no request pending from before.
  if (on_end_) on_end_(task_id);
  tasks_.with([&](auto& tasks) {
    auto it = tasks.find(task_id);
    if (it == tasks.end()) return;
    it->second.status = TaskStatus::Done;
    it->second.progress = 100;
    it->second.download_id = std::string(download_id);
  });
}

void TaskRegistry::fail_task(std::string_view task_id, std::string_view message) {
  if (on_end_) on_end_(task_id);
  tasks_.with([&](auto& tasks) {
    auto it = tasks.find(task_id);
    if (it == tasks.end()) return;
    it->second.status = TaskStatus::Error;
    it->second.error = std::string(message);
  });
}

void TaskRegistry::purge_expired_tasks() {
  const auto now = clock_();
  tasks_.with([&](auto& tasks) {
    std::erase_if(tasks, [&](const auto& entry) { return entry.second.expires_at <= now; });
  });
}

std::optional<TaskRecord> TaskRegistry::find_task(std::string_view task_id) const {
  return tasks_
      .with([&](const auto& tasks) -> std::optional<TaskRecord> {
        if (auto it = tasks.find(task_id); it != tasks.end()) return it->second;
        return std::nullopt;
      })
      .value_or(std::nullopt);
}

TaskRegistry& TASKS() {
  // Leaked on purpose: jobs may still touch it while the process exits.
  static TaskRegistry* const registry = new TaskRegistry(
      registry_now, [](std::string_view id) { CANCELLED_TASKS().clear_cancel(id); });
  return *registry;
}

}  // namespace korvella::registry
