#pragma once
// The FFmpeg conversion command that both converting jobs run.
#include <filesystem>
#include <string_view>

#include "tools/tool_command.hpp"

namespace korvella::jobs {

// ffmpeg -hide_banner -loglevel error -nostdin -y
//        -format_whitelist <MEDIA_INPUT_FORMATS> -i <input> -map 0:a:0 -vn
//        -progress pipe:1 -nostats <codec args of the format> <output>
// The input read as a real media container only (never a playlist naming
// other files); the first audio stream only, no video; progress as
// key=value lines on standard output. `format` is an accepted one; the
// bitrate is used for "mp3" only.
tools::ToolCommand build_convert_command(const std::filesystem::path& ffmpeg_path,
                                         const std::filesystem::path& input,
                                         const std::filesystem::path& output,
                                         std::string_view format, std::string_view bitrate_text);

}  // namespace korvella::jobs
