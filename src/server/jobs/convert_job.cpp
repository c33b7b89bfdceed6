#include "jobs/convert_job.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "jobs/convert_command.hpp"
#include "jobs/work_dir.hpp"
#include "registry/ids.hpp"
#include "registry/task_registry.hpp"
#include "registry/temp_files.hpp"
#include "tools/runners.hpp"
#include "tools/tool_output_parsing.hpp"

namespace korvella::jobs {
namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t CONVERT_BASE = 5;
constexpr std::uint8_t CONVERT_MAX = 100;

// Removes the upload's spool file now, so that it is gone before the task
// reports the failure.
void discard(forms::SpooledFile& upload) noexcept { forms::SpooledFile gone = std::move(upload); }

// The steps themselves; every ending they foresee is reported here.
boost::asio::awaitable<void> convert_steps(const ServiceState& state, const std::string& task_id,
                                           forms::SpooledFile& upload, const std::string& format,
                                           const std::string& bitrate) {
  const fs::path dir_path = registry::system_temp_dir() / ("korvella-" + registry::new_uuid_v4());
  if (create_work_dir(dir_path)) {
    discard(upload);
    registry::fail_task(task_id, TEMP_DIR_FAILED_MESSAGE);
    co_return;
  }
  WorkDir dir(dir_path);
  const fs::path input = dir.path() / "input_file";
  const fs::path output = dir.path() / ("converted." + format);

  // The upload is already on disk as its spool file: moving it in is a
  // rename within the temp dir. A spool file that missed bytes (write
  // failure) is not the upload.
  std::error_code moved;
  if (upload.complete()) {
    fs::rename(upload.path(), input, moved);
  } else {
    moved = std::make_error_code(std::errc::io_error);
  }
  if (moved) {
    discard(upload);
    dir.remove();
    registry::fail_task(task_id, WRITE_UPLOAD_FAILED_MESSAGE);
    co_return;
  }
  upload.release();

  registry::update_progress(task_id, CONVERT_BASE);
  registry::set_stage(task_id, "convert", std::nullopt, std::nullopt, std::nullopt, std::nullopt);

  const std::optional<double> duration = co_await tools::probe_duration(state.ffmpeg_path, input);
  tools::ToolCommand command = build_convert_command(state.ffmpeg_path, input, output, format, bitrate);
  const auto run = co_await tools::run_ffmpeg(task_id, std::move(command), duration, CONVERT_BASE, CONVERT_MAX);

  if (run && *run == 0 && non_empty_file(output)) {
    finish_with_result(task_id, dir, output, "converted." + format, STAGING_FAILED_MESSAGE);
    co_return;
  }
  dir.remove();
  registry::fail_task(task_id, CONVERSION_FAILED_MESSAGE);
}

}  // namespace

boost::asio::awaitable<void> run_convert_job(ServiceState state, std::string task_id, forms::SpooledFile upload,
                                             std::string format, std::string bitrate) {
  bool ended = false;
  try {
    co_await convert_steps(state, task_id, upload, format, bitrate);
    ended = true;
  } catch (const std::exception&) {
    // Something the steps could not foresee (out of memory, say): the
    // working directory is gone already; the task must not stay "running".
  }
  if (!ended) {
    discard(upload);
    registry::fail_task(task_id, CONVERSION_FAILED_MESSAGE);
  }
}

}  // namespace korvella::jobs
