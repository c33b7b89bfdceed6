#pragma once
// The YouTube video job behind POST /youtube/download-video.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "service_state.hpp"

namespace korvella::jobs {

inline constexpr std::string_view VIDEO_DOWNLOAD_FAILED_MESSAGE =
    "Could not download video. Try a different resolution.";
inline constexpr std::string_view VIDEO_STAGING_FAILED_MESSAGE = "Failed to stage the video file.";

// Progress 5, then yt-dlp downloads the video as one MP4 file,
// "video-<video id>.mp4" in a private work directory ("ytvideo-" + UUID under
// the system temp dir), progress 0..100; the file is staged unchanged as
// "youtube-<video id>.mp4". The format id picks the selector (see
// video_format_selector). Reports only through the task; the work directory
// is gone when the job ends.
boost::asio::awaitable<void> run_youtube_video_job(ServiceState state, std::string task_id,
                                                   std::string url, std::string format_id,
                                                   std::string video_id);

}  // namespace korvella::jobs
