#include "jobs/youtube_video_job.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>
#include <variant>

#include "jobs/convert_job.hpp"
#include "jobs/work_dir.hpp"
#include "jobs/ytdlp_commands.hpp"
#include "registry/ids.hpp"
#include "registry/task_registry.hpp"
#include "registry/temp_files.hpp"
#include "tools/runners.hpp"

namespace korvella::jobs {
namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t STARTED_PROGRESS = 5;
constexpr std::uint8_t DOWNLOAD_RANGE = 100;

// The steps themselves. `failure` always holds the message of the step under
// way, for an ending the steps do not foresee.
boost::asio::awaitable<void> video_steps(const ServiceState& state, const std::string& task_id,
                                         const std::string& url, const std::string& format_id,
                                         const std::string& video_id, std::string_view& failure) {
  failure = TEMP_DIR_FAILED_MESSAGE;
  const fs::path dir_path = registry::system_temp_dir() / ("ytvideo-" + registry::new_uuid_v4());
  if (create_work_dir(dir_path)) {
    registry::fail_task(task_id, TEMP_DIR_FAILED_MESSAGE);
    co_return;
  }
  WorkDir dir(dir_path);
  registry::update_progress(task_id, STARTED_PROGRESS);

  failure = VIDEO_DOWNLOAD_FAILED_MESSAGE;
  // yt-dlp is told the final name; no directory search follows.
  const fs::path output = dir.path() / ("video-" + video_id + ".mp4");
  const auto download = co_await tools::run_ytdlp(
      task_id, build_video_download_command(state.ytdlp_path, video_format_selector(format_id), output, url),
      DOWNLOAD_RANGE);
  if (download && *download == 0 && non_empty_file(output)) {
    failure = VIDEO_STAGING_FAILED_MESSAGE;
    finish_with_result(task_id, dir, output, "youtube-" + video_id + ".mp4", VIDEO_STAGING_FAILED_MESSAGE);
    co_return;
  }
  dir.remove();
  registry::fail_task(task_id, VIDEO_DOWNLOAD_FAILED_MESSAGE);
}

}  // namespace

boost::asio::awaitable<void> run_youtube_video_job(ServiceState state, std::string task_id, std::string url,
                                                   std::string format_id, std::string video_id) {
  std::string_view failure = VIDEO_DOWNLOAD_FAILED_MESSAGE;
  bool ended = false;
  try {
    co_await video_steps(state, task_id, url, format_id, video_id, failure);
    ended = true;
  } catch (const std::exception&) {
    // Something the steps could not foresee (out of memory, say): the work
    // directory is gone already; the task must not stay "running".
  }
  if (!ended) registry::fail_task(task_id, failure);
}

}  // namespace korvella::jobs
