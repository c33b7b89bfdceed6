#pragma once
// The upload conversion job behind POST /convert.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "forms/form.hpp"
#include "jobs/job_steps.hpp"
#include "service_state.hpp"

namespace korvella::jobs {

inline constexpr std::string_view WRITE_UPLOAD_FAILED_MESSAGE = "Failed to write upload.";
inline constexpr std::string_view STAGING_FAILED_MESSAGE = "Failed to stage the converted file.";
inline constexpr std::string_view CONVERSION_FAILED_MESSAGE =
    "Conversion failed. Please upload a supported audio or video file containing an audio track.";

// Moves the upload into a private working directory ("korvella-" + UUID under
// the system temp dir) as "input_file", converts it with FFmpeg to
// "converted.<format>" and stages that, reporting only through the task:
// progress 5 and phase "convert" once the input is in place, FFmpeg's
// progress mapped onto 5..100, then "done" with the download id or "error"
// with a fixed message. A cancellation (POST /abort) stops FFmpeg and ends the
// task with the conversion's failure message. The working directory and the
// upload's spool file are gone when the job ends, on every path.
//
// `format` is an accepted output format; the bitrate text is used for "mp3".
boost::asio::awaitable<void> run_convert_job(ServiceState state, std::string task_id,
                                             forms::SpooledFile upload, std::string format,
                                             std::string bitrate);

}  // namespace korvella::jobs
