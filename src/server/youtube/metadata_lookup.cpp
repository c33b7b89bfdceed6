/*
 * Builds the yt-dlp command for one URL and runs it under a time limit. A failed run, or an exit
 * code other than 0, becomes an error; otherwise the captured standard output is the value.
 */
#include "youtube/metadata_lookup.hpp"

#include <utility>

#include "tools/runners.hpp"

namespace korvella::youtube {

tools::ToolCommand build_metadata_command(const std::filesystem::path& ytdlp_path,
                                          std::string_view url) {
  return tools::ToolCommand{
      ytdlp_path, {"-J", "--no-playlist", "--no-warnings", "--no-color", std::string(url)}};
}

boost::asio::awaitable<Result<std::string, tools::RunFailure>> fetch_metadata(
    std::filesystem::path ytdlp_path, std::string url, std::chrono::seconds limit) {
  using Document = Result<std::string, tools::RunFailure>;
  auto run = co_await tools::run_with_timeout(build_metadata_command(ytdlp_path, url), limit);
  if (!run) co_return Document(boost::system::in_place_error, std::move(run.error()));
  // Exit code 0 is the only success. Otherwise the error text names the code, for example "exit
  // code 1".
  if (run->exit_code != 0)
    co_return Document(boost::system::in_place_error,
                       "exit code " + std::to_string(run->exit_code));
  co_return Document(boost::system::in_place_value, std::move(run->stdout_text));
}

}  // namespace korvella::youtube
