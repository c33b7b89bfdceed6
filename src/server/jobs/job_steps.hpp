#pragma once
// The skeleton every job shares: its working directory, its steps, and the
// one place where a failure removes the directory and ends the task.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "result.hpp"

namespace korvella::jobs {

inline constexpr std::string_view TEMP_DIR_FAILED_MESSAGE = "Failed to create temp dir.";

// The file a job's steps leave for the user, staged as `name`; the task ends
// with `staging_failed` when staging fails.
struct JobOutput {
  std::filesystem::path file;
  std::string name;
  std::string_view staging_failed;
};

// The steps' output, or the message the task fails with.
using StepsResult = Result<JobOutput, std::string_view>;

inline StepsResult step_failed(std::string_view message) {
  return {boost::system::in_place_error, message};
}

// What the steps see of their job: the task, the working directory, and
// which step is under way.
class JobSteps {
 public:
  JobSteps(const std::string& task_id, std::filesystem::path dir,
           std::optional<std::string_view> unforeseen)
      : task_id_(task_id),
        dir_(std::move(dir)),
        fixed_(unforeseen.has_value()),
        under_way_(unforeseen.value_or("")) {}

  const std::string& task_id() const noexcept { return task_id_; }
  const std::filesystem::path& dir() const noexcept { return dir_; }
  // From here on, an ending the steps cannot foresee fails the task with
  // `message` (unless the job gave one message for all such endings).
  void begin(std::string_view message) noexcept {
    if (!fixed_) under_way_ = message;
  }
  std::string_view under_way() const noexcept { return under_way_; }

 private:
  const std::string& task_id_;
  std::filesystem::path dir_;
  bool fixed_;
  std::string_view under_way_;
};

struct JobDefinition {
  // The working directory: this prefix and a UUID, under the system temp dir.
  std::string_view dir_prefix;
  // The steps, run in the working directory once it is made.
  std::function<boost::asio::awaitable<StepsResult>(JobSteps&)> steps;
  // The task's error for every ending the steps cannot foresee (out of
  // memory, say); without it, the message of the step under way.
  std::optional<std::string_view> unforeseen = std::nullopt;
  // What else of the job goes before the task reports a failure.
  std::function<void()> discard = nullptr;
};

// Makes the working directory (failing with TEMP_DIR_FAILED_MESSAGE), runs
// the steps and stages their output. On every failure, foreseen or not, the
// working directory and the job's discards are gone before the task ends
// with the failure's message; a client that sees the task end finds nothing
// of the job left in the temporary directory. Build `job` in a statement of
// its own: g++ 12 destroys a braced argument of a coroutine call inside
// co_await twice.
boost::asio::awaitable<void> run_job(std::string task_id, JobDefinition job);

}  // namespace korvella::jobs
