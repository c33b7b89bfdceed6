#include "jobs/youtube_audio_job.hpp"

#include <cstdint>
#include <exception>
#include <system_error>
#include <utility>
#include <variant>

#include "jobs/convert_command.hpp"
#include "jobs/convert_job.hpp"
#include "jobs/work_dir.hpp"
#include "jobs/ytdlp_commands.hpp"
#include "registry/ids.hpp"
#include "registry/task_registry.hpp"
#include "registry/temp_files.hpp"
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

bool succeeded(const Result<std::uint32_t, tools::RunFailure>& run) { return run && *run == 0; }

// The steps themselves. `failure` always holds the message of the step under
// way, for an ending the steps do not foresee.
boost::asio::awaitable<void> audio_steps(const ServiceState& state, const std::string& task_id,
                                         const std::string& url, const std::string& format,
                                         const std::string& bitrate, const std::string& video_id,
                                         std::string_view& failure) {
  failure = TEMP_DIR_FAILED_MESSAGE;
  const fs::path dir_path = registry::system_temp_dir() / ("ytaudio-" + registry::new_uuid_v4());
  if (create_work_dir(dir_path)) {
    registry::fail_task(task_id, TEMP_DIR_FAILED_MESSAGE);
    co_return;
  }
  WorkDir dir(dir_path);
  const fs::path output_template = dir.path() / "input.%(ext)s";
  const fs::path output = dir.path() / ("converted." + format);

  failure = AUDIO_DOWNLOAD_FAILED_MESSAGE;
  const auto download = co_await tools::run_ytdlp(
      task_id, build_audio_download_command(state.ytdlp_path, output_template, url), DOWNLOAD_RANGE);
  if (!succeeded(download)) {
    dir.remove();
    registry::fail_task(task_id, AUDIO_DOWNLOAD_FAILED_MESSAGE);
    co_return;
  }

  failure = AUDIO_NOT_FOUND_MESSAGE;
  const std::optional<fs::path> input = find_fetched_input(dir.path());
  if (!input) {
    dir.remove();
    registry::fail_task(task_id, AUDIO_NOT_FOUND_MESSAGE);
    co_return;
  }
  registry::update_progress(task_id, INPUT_FOUND_PROGRESS);

  failure = AUDIO_CONVERSION_FAILED_MESSAGE;
  const std::optional<double> duration = co_await tools::probe_duration(state.ffmpeg_path, *input);
  const auto conversion =
      co_await tools::run_ffmpeg(task_id, build_convert_command(state.ffmpeg_path, *input, output, format, bitrate),
                          duration, INPUT_FOUND_PROGRESS, CONVERT_MAX);
  if (succeeded(conversion) && non_empty_file(output)) {
    failure = STAGING_FAILED_MESSAGE;
    finish_with_result(task_id, dir, output, "youtube-" + video_id + "." + format, STAGING_FAILED_MESSAGE);
    co_return;
  }
  dir.remove();
  registry::fail_task(task_id, AUDIO_CONVERSION_FAILED_MESSAGE);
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

boost::asio::awaitable<void> run_youtube_audio_job(ServiceState state, std::string task_id, std::string url,
                                                   std::string format, std::string bitrate, std::string video_id) {
  std::string_view failure = AUDIO_DOWNLOAD_FAILED_MESSAGE;
  bool ended = false;
  try {
    co_await audio_steps(state, task_id, url, format, bitrate, video_id, failure);
    ended = true;
  } catch (const std::exception&) {
    // Something the steps could not foresee (out of memory, say): the work
    // directory is gone already; the task must not stay "running".
  }
  if (!ended) registry::fail_task(task_id, failure);
}

}  // namespace korvella::jobs
