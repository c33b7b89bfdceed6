/*
 * Fetches a YouTube audio track with yt-dlp into the working directory, finds the fetched file,
 * converts it with FFmpeg and returns it for staging, all under run_job. Each step first calls
 * begin with its own failure message, so an exception during that step ends the task with the same
 * text as the step's foreseen failure. Progress runs 0..70 during yt-dlp, is set to 72 once the
 * file is found, and FFmpeg fills 72..100.
 */
#include "jobs/youtube_audio_job.hpp"

#include <cstdint>
#include <system_error>
#include <utility>

#include "jobs/convert_command.hpp"
#include "jobs/convert_job.hpp"
#include "jobs/job_steps.hpp"
#include "jobs/work_dir.hpp"
#include "jobs/ytdlp_commands.hpp"
#include "registry/task_registry.hpp"
#include "tools/runners.hpp"
#include "tools/tool_output_parsing.hpp"

namespace korvella::jobs {
namespace fs = std::filesystem;

namespace {

// yt-dlp's download fills 0..70; the fetched file found is 72; FFmpeg fills
// 72..100.
constexpr std::uint8_t DOWNLOAD_RANGE = 70;
constexpr std::uint8_t INPUT_FOUND_PROGRESS = 72;
constexpr std::uint8_t CONVERT_MAX = 100;

// A run that failed to start, or that exited with any non-zero code, counts as a failure.
bool succeeded(const Result<std::uint32_t, tools::RunFailure>& run) { return run && *run == 0; }

boost::asio::awaitable<StepsResult> audio_steps(const ServiceState& state, JobSteps& job,
                                                const std::string& url, const std::string& format,
                                                const std::string& bitrate,
                                                const std::string& video_id) {
  // yt-dlp picks the extension, so only the "input." prefix is known, and find_fetched_input has
  // to search for it.
  const fs::path output_template = job.dir() / "input.%(ext)s";
  const fs::path output = job.dir() / ("converted." + format);

  job.begin(AUDIO_DOWNLOAD_FAILED_MESSAGE);
  const auto download = co_await tools::run_ytdlp(
      job.task_id(), build_audio_download_command(state.ytdlp_path, output_template, url),
      DOWNLOAD_RANGE);
  if (!succeeded(download)) co_return step_failed(AUDIO_DOWNLOAD_FAILED_MESSAGE);

  job.begin(AUDIO_NOT_FOUND_MESSAGE);
  const std::optional<fs::path> input = find_fetched_input(job.dir());
  if (!input) co_return step_failed(AUDIO_NOT_FOUND_MESSAGE);
  registry::TASKS().update_progress(job.task_id(), INPUT_FOUND_PROGRESS);

  job.begin(AUDIO_CONVERSION_FAILED_MESSAGE);
  const std::optional<double> duration = co_await tools::probe_duration(state.ffmpeg_path, *input);
  // FFmpeg's progress is mapped to start at 72, where the found-file mark left it, rather than at
  // 0.
  const auto conversion = co_await tools::run_ffmpeg(
      job.task_id(), build_convert_command(state.ffmpeg_path, *input, output, format, bitrate),
      duration, INPUT_FOUND_PROGRESS, CONVERT_MAX);
  if (!succeeded(conversion) || !non_empty_file(output))
    co_return step_failed(AUDIO_CONVERSION_FAILED_MESSAGE);
  // The staged name is built from the video id, not from the fetched file's name.
  co_return JobOutput{output, "youtube-" + video_id + "." + format, STAGING_FAILED_MESSAGE};
}

}  // namespace

std::optional<fs::path> find_fetched_input(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  // The prefix is ASCII, so testing the raw name bytes equals testing the
  // name read as text with invalid sequences replaced.
  for (const fs::directory_iterator end{}; it != end; it.increment(ec)) {
    if (it->path().filename().native().starts_with("input.")) return it->path();
  }
  // A listing that breaks off part-way (ec set) ends the search like its end.
  return std::nullopt;
}

boost::asio::awaitable<void> run_youtube_audio_job(ServiceState state, std::string task_id,
                                                   std::string url, std::string format,
                                                   std::string bitrate, std::string video_id) {
  // No unforeseen message is set, so an exception reports the failure message of the step under
  // way.
  JobDefinition job{.dir_prefix = "ytaudio-", .steps = [&](JobSteps& steps) {
                      return audio_steps(state, steps, url, format, bitrate, video_id);
                    }};
  co_await run_job(std::move(task_id), std::move(job));
}

}  // namespace korvella::jobs
