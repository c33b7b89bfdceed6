/*
 * Pulls values out of tool output text and watches FFmpeg's error stream for an output it could
 * not finish. The readers are stateless and work on one string each, through split and trimming.
 * UnfinishedOutputWatch alone keeps state, a short tail between calls to feed.
 */
#include "tools/tool_output_parsing.hpp"

#include <array>
#include <cstddef>
#include <vector>

#include "text/unicode_text.hpp"
#include "tools/number_text.hpp"

namespace korvella::tools {

namespace {

// Always returns at least one piece: empty text gives one empty piece, and "a||b" or a trailing
// separator give empty pieces, so callers count fields exactly.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::optional<std::string> text_field(std::string_view piece) {
  if (piece.empty() || piece == "NA") return std::nullopt;
  return std::string(piece);
}

}  // namespace

std::optional<double> parse_duration_summary(std::string_view stderr_text) {
  constexpr std::string_view marker = "Duration: ";
  const std::size_t at = stderr_text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = stderr_text.substr(at + marker.size());
  // Only the first summary is read, and it ends at its comma: "00:01:02.5, start: 0" becomes
  // "00:01:02.5", then 0*3600 + 1*60 + 2.5 = 62.5 seconds.
  value = value.substr(0, value.find(','));
  const auto parts = split(text::trim_white_space(value), ':');
  // Anything but exactly three colon-separated fields, such as "N/A", leaves the duration absent.
  if (parts.size() != 3) return std::nullopt;
  std::array<double, 3> numbers{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto number = parse_decimal_number(text::trim_white_space(parts[i]));
    if (!number) return std::nullopt;
    numbers[i] = *number;
  }
  const auto [hours, minutes, seconds] = numbers;
  return minutes * 60 + hours * 3600 + seconds;
}

std::optional<std::uint64_t> parse_out_time_us(std::string_view line) {
  constexpr std::string_view key = "out_time_us=";
  if (!line.starts_with(key)) return std::nullopt;
  return parse_unsigned_integer(text::trim_white_space(line.substr(key.size())));
}

std::optional<YtdlpProgress> parse_ytdlp_progress(std::string_view line) {
  line = text::trim_white_space(line);
  if (!line.starts_with("PG:")) return std::nullopt;
  const auto pieces = split(text::trim_white_space(line.substr(3)), '|');
  // Fields past the fourth are ignored.
  if (pieces.size() < 4) return std::nullopt;
  YtdlpProgress progress;
  progress.downloaded_bytes = parse_unsigned_integer(text::trim_white_space(pieces[0]));
  progress.total_bytes = parse_unsigned_integer(text::trim_white_space(pieces[1]));
  progress.speed = text_field(text::trim_white_space(pieces[2]));
  progress.eta = text_field(text::trim_white_space(pieces[3]));
  // A zero or unknown total leaves percent absent instead of dividing by zero; 250 of 1000 bytes
  // gives 25.0, and nothing caps it at 100.
  if (progress.downloaded_bytes && progress.total_bytes && *progress.total_bytes != 0)
    progress.percent = static_cast<double>(*progress.downloaded_bytes) /
                       static_cast<double>(*progress.total_bytes) * 100.0;
  return progress;
}

void UnfinishedOutputWatch::feed(std::string_view bytes) {
  // The texts are FFmpeg's own, unchanged since 4.x; 6.x adds a "[out#0/…]"
  // prefix, which a search anywhere in the text still finds.
  static constexpr std::array<std::string_view, 2> REPORTS{"Error writing trailer",
                                                           "Error closing file"};
  static constexpr std::size_t KEEP = 32;  // longer than any report, less one
  if (seen_) return;
  tail_.append(bytes);
  for (const auto report : REPORTS) {
    if (tail_.find(report) != std::string::npos) {
      seen_ = true;
      tail_.clear();
      return;
    }
  }
  // Only the last KEEP bytes are kept, so memory stays small, and a report started at the end of
  // one piece is completed by the next piece appended.
  if (tail_.size() > KEEP) tail_.erase(0, tail_.size() - KEEP);
}

}  // namespace korvella::tools
