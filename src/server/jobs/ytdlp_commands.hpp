#pragma once
// The yt-dlp download commands of the two YouTube jobs.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "tools/tool_command.hpp"

namespace korvella::jobs {

// One line per download progress update on standard error:
// "PG:" downloaded|total|speed|eta, each field "NA" when unknown.
inline constexpr std::string_view PROGRESS_TEMPLATE =
    "download:PG:%(progress.downloaded_bytes)s|%(progress.total_bytes)s|%(progress._speed_str)s|%(progress.eta)s";

// Carried by both download commands, in this order.
inline constexpr std::array<std::string_view, 8> YTDLP_COMMON_ARGS = {
    "--no-playlist", "--no-warnings",       "--no-color",     "--socket-timeout", "30",
    "--newline",     "--progress-template", PROGRESS_TEMPLATE};

// The selector of the format id "best": one MP4 file, or MP4 video with M4A
// audio, or whatever is best.
inline constexpr std::string_view BEST_MP4_SELECTOR =
    "best[ext=mp4]/bestvideo[ext=mp4]+bestaudio[ext=m4a]/best";

// BEST_MP4_SELECTOR for exactly "best" (byte for byte); any other id F, the
// empty one included, gives F[ext=mp4]+bestaudio[ext=m4a]/F/best[ext=mp4].
std::string video_format_selector(std::string_view format_id);

// `url` in both commands is the watch address that the route built from the
// video id (canonical_video_url), never the text the request carried.

// yt-dlp -f bestaudio/best -x <common args> -o <output_template> <url>
tools::ToolCommand build_audio_download_command(const std::filesystem::path& ytdlp_path,
                                                const std::filesystem::path& output_template,
                                                std::string_view url);

// yt-dlp -f <selector> --merge-output-format mp4 <common args> -o <output> <url>
tools::ToolCommand build_video_download_command(const std::filesystem::path& ytdlp_path,
                                                std::string_view selector,
                                                const std::filesystem::path& output,
                                                std::string_view url);

}  // namespace korvella::jobs
