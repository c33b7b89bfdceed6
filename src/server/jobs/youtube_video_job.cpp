/*
 * Downloads a YouTube video with yt-dlp straight to its final name in the working directory and
 * returns it for staging through run_job. Progress is set to 5 first, and yt-dlp's progress is
 * given the range 100.
 */
#include "jobs/youtube_video_job.hpp"

#include <cstdint>
#include <filesystem>
#include <utility>

#include "jobs/job_steps.hpp"
#include "jobs/work_dir.hpp"
#include "jobs/ytdlp_commands.hpp"
#include "registry/task_registry.hpp"
#include "tools/runners.hpp"

namespace korvella::jobs {
namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t STARTED_PROGRESS = 5;
constexpr std::uint8_t DOWNLOAD_RANGE = 100;

boost::asio::awaitable<StepsResult> video_steps(const ServiceState& state, JobSteps& job,
                                                const std::string& url,
                                                const std::string& format_id,
                                                const std::string& video_id) {
  // This update comes before begin, so an exception here ends the task with the temp-dir message
  // that run_job set.
  registry::TASKS().update_progress(job.task_id(), STARTED_PROGRESS);

  job.begin(VIDEO_DOWNLOAD_FAILED_MESSAGE);
  // yt-dlp is told the final name; no directory search follows.
  const fs::path output = job.dir() / ("video-" + video_id + ".mp4");
  const auto download = co_await tools::run_ytdlp(
      job.task_id(),
      build_video_download_command(state.ytdlp_path, video_format_selector(format_id), output, url),
      DOWNLOAD_RANGE);
  // The output file is checked as well as the exit code; a zero exit alone is not taken as proof
  // that the named file holds data.
  if (!download || *download != 0 || !non_empty_file(output))
    co_return step_failed(VIDEO_DOWNLOAD_FAILED_MESSAGE);
  // This job stages with its own message, VIDEO_STAGING_FAILED_MESSAGE, not the shared
  // STAGING_FAILED_MESSAGE.
  co_return JobOutput{output, "youtube-" + video_id + ".mp4", VIDEO_STAGING_FAILED_MESSAGE};
}

}  // namespace

boost::asio::awaitable<void> run_youtube_video_job(ServiceState state, std::string task_id,
                                                   std::string url, std::string format_id,
                                                   std::string video_id) {
  JobDefinition job{.dir_prefix = "ytvideo-", .steps = [&](JobSteps& steps) {
                      return video_steps(state, steps, url, format_id, video_id);
                    }};
  co_await run_job(std::move(task_id), std::move(job));
}

}  // namespace korvella::jobs
