#pragma once
// GET /youtube/info and GET /youtube/formats: one `yt-dlp -J` run inside the
// request, under a time limit, read by the pure readers of video_metadata.
// No task, no registry, nothing on disk.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string_view>

#include "http/http_types.hpp"
#include "service_state.hpp"
#include "tools/runners.hpp"
#include "tools/tool_command.hpp"

namespace korvella::youtube {

inline constexpr std::string_view INFO_INVALID_URL_MESSAGE = "Please provide a valid YouTube video URL.";
inline constexpr std::string_view INFO_FETCH_FAILED_MESSAGE =
    "Could not retrieve YouTube video information. The video may be unavailable or region-locked.";
inline constexpr std::string_view FORMATS_INVALID_URL_MESSAGE = "Invalid YouTube URL.";
inline constexpr std::string_view FORMATS_FETCH_FAILED_MESSAGE = "Could not fetch video formats.";
inline constexpr std::string_view METADATA_PARSE_FAILED_MESSAGE = "Failed to parse video info.";

// yt-dlp -J --no-playlist --no-warnings --no-color <url>. The handlers pass
// canonical_video_url of the id they found, never the request's own text.
tools::ToolCommand build_metadata_command(const std::filesystem::path& ytdlp_path, std::string_view url);

// The handlers. The routes always pass METADATA_TIMEOUT; `limit` is there for
// tests. A query without exactly one "url" pair gets the HTTP layer's
// plain-text 400; every other failure an ErrorBody.
boost::asio::awaitable<http::Reply> handle_youtube_info(ServiceState state, const http::Request& req,
                                                        std::chrono::seconds limit = tools::METADATA_TIMEOUT);
boost::asio::awaitable<http::Reply> handle_youtube_formats(ServiceState state, const http::Request& req,
                                                           std::chrono::seconds limit = tools::METADATA_TIMEOUT);

}  // namespace korvella::youtube
