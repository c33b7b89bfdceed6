/*
 * Runs one job from directory creation to the task's ending. Every failure, whether a refused
 * directory, a failed step or an exception, reaches one place that removes the directory, runs the
 * discard and only then fails the task.
 */
#include "jobs/job_steps.hpp"

#include <exception>

#include "jobs/work_dir.hpp"
#include "registry/ids.hpp"
#include "registry/task_registry.hpp"
#include "registry/temp_files.hpp"

namespace korvella::jobs {

boost::asio::awaitable<void> run_job(std::string task_id, JobDefinition job) {
  std::optional<WorkDir> dir;
  std::optional<JobSteps> steps;
  std::string_view failure;
  try {
    const std::filesystem::path dir_path =
        registry::system_temp_dir() / (std::string(job.dir_prefix) + registry::new_uuid_v4());
    if (!create_work_dir(dir_path)) {
      failure = TEMP_DIR_FAILED_MESSAGE;
    } else {
      dir.emplace(dir_path);
      steps.emplace(task_id, dir->path(), job.unforeseen);
      // This message stays in force until the steps call begin themselves, and it is ignored when
      // the job fixed an unforeseen message.
      steps->begin(TEMP_DIR_FAILED_MESSAGE);
      const StepsResult output = co_await job.steps(*steps);
      if (output) {
        steps->begin(output->staging_failed);
        finish_with_result(task_id, *dir, output->file, output->name, output->staging_failed);
        co_return;
      }
      failure = output.error();
    }
  } catch (const std::exception&) {
    // Without steps, the exception came from preparing the directory, so the temp-dir message
    // applies unless the job fixed one.
    failure = steps ? steps->under_way() : job.unforeseen.value_or(TEMP_DIR_FAILED_MESSAGE);
  }
  dir.reset();
  if (job.discard) job.discard();
  registry::TASKS().fail_task(task_id, failure);
}

}  // namespace korvella::jobs
