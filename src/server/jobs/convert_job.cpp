/*
 * Runs the upload conversion as a job. run_convert_job wraps convert_steps in a JobDefinition and
 * hands it to run_job, which owns the working directory and the task's ending. The steps move the
 * spooled upload in, set the stage and progress 5, probe the duration and run FFmpeg over 5..100.
 * They return the output file or a fixed failure message.
 */
#include "jobs/convert_job.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "jobs/convert_command.hpp"
#include "jobs/work_dir.hpp"
#include "registry/file_move.hpp"
#include "registry/task_registry.hpp"
#include "tools/runners.hpp"
#include "tools/tool_output_parsing.hpp"

namespace korvella::jobs {
namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t CONVERT_BASE = 5;
constexpr std::uint8_t CONVERT_MAX = 100;

boost::asio::awaitable<StepsResult> convert_steps(const ServiceState& state, const JobSteps& job,
                                                  forms::SpooledFile& upload,
                                                  const std::string& format,
                                                  const std::string& bitrate) {
  const fs::path input = job.dir() / "input_file";
  const fs::path output = job.dir() / ("converted." + format);

  // The upload is already on disk as its spool file: moving it in is a
  // rename within the temp dir. A spool file that missed bytes (write
  // failure) is not the upload.
  if (!upload.complete()) co_return step_failed(WRITE_UPLOAD_FAILED_MESSAGE);
  // The upload is released only after the move succeeds. If the move fails, `upload` still holds
  // it and the discard callback drops it.
  if (!registry::move_file(upload.path(), input))
    co_return step_failed(WRITE_UPLOAD_FAILED_MESSAGE);
  upload.release();

  registry::TaskRegistry& tasks = registry::TASKS();
  tasks.update_progress(job.task_id(), CONVERT_BASE);
  tasks.set_stage(job.task_id(), "convert", std::nullopt, std::nullopt, std::nullopt, std::nullopt);

  // A duration that cannot be probed is passed on empty, and the conversion still runs.
  const std::optional<double> duration = co_await tools::probe_duration(state.ffmpeg_path, input);
  tools::ToolCommand command =
      build_convert_command(state.ffmpeg_path, input, output, format, bitrate);
  const auto run = co_await tools::run_ffmpeg(job.task_id(), std::move(command), duration,
                                              CONVERT_BASE, CONVERT_MAX);
  // A run that failed to start, exited non-zero or left an empty output all end with the same
  // message.
  if (!run || *run != 0 || !non_empty_file(output))
    co_return step_failed(CONVERSION_FAILED_MESSAGE);
  co_return JobOutput{output, "converted." + format, STAGING_FAILED_MESSAGE};
}

}  // namespace

boost::asio::awaitable<void> run_convert_job(ServiceState state, std::string task_id,
                                             forms::SpooledFile upload, std::string format,
                                             std::string bitrate) {
  // The lambdas capture this coroutine's parameters by reference. The parameters live in this
  // frame for as long as run_job is awaited.
  JobDefinition job{
      .dir_prefix = "korvella-",
      .steps =
          [&](JobSteps& steps) { return convert_steps(state, steps, upload, format, bitrate); },
      .unforeseen = CONVERSION_FAILED_MESSAGE,
      // The upload's spool file goes before the task reports the failure.
      .discard = [&upload] { forms::SpooledFile gone = std::move(upload); }};
  co_await run_job(std::move(task_id), std::move(job));
}

}  // namespace korvella::jobs
