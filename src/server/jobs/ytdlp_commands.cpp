/*
 * Builds the yt-dlp command lines of the audio and video downloads. Each public builder hands its
 * own head arguments to download_command, which appends the shared arguments, then the output
 * path, then the URL. video_format_selector turns a format id into the -f value that the video
 * builder takes.
 */
#include "jobs/ytdlp_commands.hpp"

#include <utility>
#include <vector>

namespace korvella::jobs {
namespace {

// `head`, then YTDLP_COMMON_ARGS, then -o <output> <url>.
tools::ToolCommand download_command(const std::filesystem::path& ytdlp_path,
                                    std::vector<std::string> head,
                                    const std::filesystem::path& output, std::string_view url) {
  // The head goes first, so the format and mode options come before the common ones, and the URL
  // is always the last argument.
  tools::ToolCommand command{ytdlp_path, std::move(head)};
  command.args.insert(command.args.end(), YTDLP_COMMON_ARGS.begin(), YTDLP_COMMON_ARGS.end());
  command.args.push_back("-o");
  command.args.push_back(output.string());
  command.args.emplace_back(url);
  return command;
}

}  // namespace

std::string video_format_selector(std::string_view format_id) {
  if (format_id == "best") return std::string(BEST_MP4_SELECTOR);
  // Example: "137" gives "137[ext=mp4]+bestaudio[ext=m4a]/137/best[ext=mp4]", trying the split MP4
  // form first, then the bare id.
  std::string selector(format_id);
  selector += "[ext=mp4]+bestaudio[ext=m4a]/";
  selector += format_id;
  selector += "/best[ext=mp4]";
  return selector;
}

tools::ToolCommand build_audio_download_command(const std::filesystem::path& ytdlp_path,
                                                const std::filesystem::path& output_template,
                                                std::string_view url) {
  return download_command(ytdlp_path, {"-f", "bestaudio/best", "-x"}, output_template, url);
}

tools::ToolCommand build_video_download_command(const std::filesystem::path& ytdlp_path,
                                                std::string_view selector,
                                                const std::filesystem::path& output,
                                                std::string_view url) {
  return download_command(ytdlp_path, {"-f", std::string(selector), "--merge-output-format", "mp4"},
                          output, url);
}

}  // namespace korvella::jobs
