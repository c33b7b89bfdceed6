#pragma once
// The YouTube audio job behind POST /youtube/convert.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "service_state.hpp"

namespace korvella::jobs {

inline constexpr std::string_view AUDIO_DOWNLOAD_FAILED_MESSAGE =
    "Could not download audio from YouTube. The video may be unavailable or region-locked.";
inline constexpr std::string_view AUDIO_NOT_FOUND_MESSAGE =
    "Download finished but no audio file found.";
inline constexpr std::string_view AUDIO_CONVERSION_FAILED_MESSAGE = "Audio conversion failed.";

// yt-dlp fetches the audio into a private work directory ("ytaudio-" + UUID
// under the system temp dir) as "input.<ext>", progress 0..70; then progress
// 72, FFmpeg converts it to "converted.<format>" (progress 72..100) and the
// result is staged as "youtube-<video id>.<format>". Reports only through the
// task; the work directory is gone when the job ends. A cancellation stops
// yt-dlp or the FFmpeg conversion, whichever runs (one made between the two
// is seen once FFmpeg starts), and the task ends with that step's failure
// message; once FFmpeg has ended it changes nothing.
//
// `format` is an accepted output format; the bitrate text is used for "mp3".
boost::asio::awaitable<void> run_youtube_audio_job(ServiceState state, std::string task_id,
                                                   std::string url, std::string format,
                                                   std::string bitrate, std::string video_id);

// The first entry of `dir`, in listing order, whose name starts with
// "input."; unreadable entries are skipped. Nothing when the directory cannot
// be listed or no name qualifies.
std::optional<std::filesystem::path> find_fetched_input(const std::filesystem::path& dir);

}  // namespace korvella::jobs
