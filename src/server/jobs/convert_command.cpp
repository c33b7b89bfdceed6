/*
 * Assembles the FFmpeg argument list in a fixed order: the quiet global options, the input
 * arguments, stream selection and progress output, the format's codec arguments, and the output
 * path.
 */
#include "jobs/convert_command.hpp"

#include "jobs/output_formats.hpp"
#include "tools/tool_output_parsing.hpp"

namespace korvella::jobs {

tools::ToolCommand build_convert_command(const std::filesystem::path& ffmpeg_path,
                                         const std::filesystem::path& input,
                                         const std::filesystem::path& output,
                                         std::string_view format, std::string_view bitrate_text) {
  tools::ToolCommand command{ffmpeg_path, {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"}};
  for (auto& arg : tools::media_input_args(input)) command.args.push_back(std::move(arg));
  for (const char* arg : {"-map", "0:a:0", "-vn", "-progress", "pipe:1", "-nostats"})
    command.args.emplace_back(arg);
  for (auto& arg : codec_args(format, bitrate_text)) command.args.push_back(std::move(arg));
  // The output path goes last, after every option, because FFmpeg takes a trailing plain argument
  // as the output file.
  command.args.push_back(output.string());
  return command;
}

}  // namespace korvella::jobs
