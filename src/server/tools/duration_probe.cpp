// probe_duration: FFmpeg's input summary, read after the tool has ended.
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "text/unicode_text.hpp"
#include "tools/child_process.hpp"
#include "tools/output_collection.hpp"
#include "tools/tool_output_parsing.hpp"

namespace korvella::tools {
namespace asio = boost::asio;

std::vector<std::string> media_input_args(const std::filesystem::path& input) {
  return {"-format_whitelist", std::string(MEDIA_INPUT_FORMATS), "-i", input.string()};
}

asio::awaitable<std::optional<double>> probe_duration(std::filesystem::path ffmpeg,
                                                      std::filesystem::path input) {
  const auto executor = co_await asio::this_coro::executor;
  // A probe opens what a conversion would: the input alone.
  ToolCommand command{std::move(ffmpeg), {"-hide_banner"}};
  for (auto& arg : media_input_args(input)) command.args.push_back(std::move(arg));
  auto child = ChildProcess::start(executor, command, OutputMode::Pipe, OutputMode::Pipe);
  if (!child) co_return std::nullopt;
  const auto output = co_await collect_output(*child);
  if (!output) co_return std::nullopt;
  // The exit status does not matter: the probe names no output file, so
  // FFmpeg always ends with an error after printing the summary.
  co_return parse_duration_summary(text::utf8_lossy(output->stderr_bytes));
}

}  // namespace korvella::tools
