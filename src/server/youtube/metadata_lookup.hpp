#pragma once
// The video lookup: one `yt-dlp -J` run under a time limit, whose document
// the pure readers of video_metadata read. No task, no registry, nothing on
// disk.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "result.hpp"
#include "tools/tool_command.hpp"

namespace korvella::youtube {

// yt-dlp -J --no-playlist --no-warnings --no-color <url>. Callers pass
// canonical_video_url of the id they found, never the request's own text.
tools::ToolCommand build_metadata_command(const std::filesystem::path& ytdlp_path,
                                          std::string_view url);

// yt-dlp's standard output for `url`; a failure when it could not be run, ran
// out of time or exited with a code other than 0.
boost::asio::awaitable<Result<std::string, tools::RunFailure>> fetch_metadata(
    std::filesystem::path ytdlp_path, std::string url, std::chrono::seconds limit);

}  // namespace korvella::youtube
