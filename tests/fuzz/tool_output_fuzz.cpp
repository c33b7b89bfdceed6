// Whatever FFmpeg or yt-dlp may print: the duration in FFmpeg's summary,
// FFmpeg's "out_time_us=" lines and yt-dlp's "PG:" lines, the progress
// arithmetic fed with what they read, the UTF-8 helpers they rely on, and
// the watch for FFmpeg's report of an unfinished output.
//
// Input: the text as a whole (the duration probe reads all of standard
// error) and each of its "\n"-separated lines (the line runners).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "text/unicode_text.hpp"
#include "tools/progress_math.hpp"
#include "tools/tool_output_parsing.hpp"

namespace {

using namespace korvella;

bool is_trimmed(std::string_view s) { return text::trim_white_space(s) == s; }

void check_megabytes(std::uint64_t bytes) {
  const std::string text = tools::megabytes_text(bytes);
  FUZZ_CHECK(text.size() >= 6 && text.ends_with(" MB"));
  const std::string_view number(text.data(), text.size() - 3);
  const auto dot = number.find('.');
  FUZZ_CHECK(dot != std::string_view::npos && dot > 0 && dot + 2 == number.size());
  for (std::size_t i = 0; i < number.size(); ++i)
    if (i != dot) FUZZ_CHECK(number[i] >= '0' && number[i] <= '9');
}

void check_conversion(std::uint64_t out_time_us, std::optional<double> duration) {
  for (const auto& [base, max] : {std::pair<std::uint8_t, std::uint8_t>{5, 100}, {72, 100}}) {
    // Twice real time so far: the time left is at most half the media time.
    const tools::ConversionPace pace{
        static_cast<double>(out_time_us) / 1e6,
        std::chrono::duration<double>(static_cast<double>(out_time_us) / 2e6)};
    const auto progress = conversion_progress(out_time_us, duration, base, max, pace);
    FUZZ_CHECK(progress.has_value() == (duration && *duration > 0));
    if (!progress) continue;
    FUZZ_CHECK(progress->value >= base && progress->value <= max);
    if (std::isfinite(*duration) && progress->seconds_left) {
      FUZZ_CHECK(static_cast<double>(*progress->seconds_left) <= std::ceil(*duration) + 1);
    }
  }
}

void check_duration(std::string_view text) {
  const auto duration = tools::parse_duration_summary(text);
  if (text.find("Duration: ") == std::string_view::npos) FUZZ_CHECK(!duration);
  if (duration) {
    // What follows the value's "," is never read.
    const auto at = text.find("Duration: ");
    if (text.find(',', at) != std::string_view::npos) {
      const auto again = tools::parse_duration_summary(std::string(text) + "Duration: 1:2:3");
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(std::isnan(*duration) ? std::isnan(*again) : *again == *duration);
    }
  }
  check_conversion(0, duration);
  check_conversion(123456789, duration);
  check_conversion(UINT64_MAX, duration);
}

void check_out_time(std::string_view line, std::optional<double> duration) {
  const auto t = tools::parse_out_time_us(line);
  if (!line.starts_with("out_time_us=")) {
    FUZZ_CHECK(!t);
    return;
  }
  std::string_view rest = text::trim_white_space(line.substr(12));
  if (!t) return;
  // The value written back is the text without its "+" and leading zeros.
  if (rest.starts_with('+')) rest.remove_prefix(1);
  while (rest.size() > 1 && rest.front() == '0') rest.remove_prefix(1);
  FUZZ_CHECK(std::to_string(*t) == rest);
  check_conversion(*t, duration);
}

void check_progress(std::string_view line) {
  const auto progress = tools::parse_ytdlp_progress(line);
  if (!progress) {
    FUZZ_CHECK(!tools::parse_ytdlp_progress(" \t" + std::string(line) + "\r\n"));
    return;
  }
  FUZZ_CHECK(text::trim_white_space(line).starts_with("PG:"));
  const auto& p = *progress;
  const bool both = p.downloaded_bytes && p.total_bytes && *p.total_bytes != 0;
  FUZZ_CHECK(p.percent.has_value() == both);
  if (p.percent) {
    FUZZ_CHECK(*p.percent >= 0 && std::isfinite(*p.percent));
    FUZZ_CHECK(*p.percent == static_cast<double>(*p.downloaded_bytes) /
                                 static_cast<double>(*p.total_bytes) * 100.0);
    if (*p.downloaded_bytes <= *p.total_bytes) FUZZ_CHECK(*p.percent <= 100);
    const std::uint8_t value = tools::ytdlp_progress_value(*p.percent, 70);
    if (*p.percent <= 100) FUZZ_CHECK(value <= 70);
  }
  for (const auto* text : {&p.speed, &p.eta}) {
    if (!*text) continue;
    FUZZ_CHECK(!(*text)->empty() && **text != "NA");
    FUZZ_CHECK(is_trimmed(**text));
    FUZZ_CHECK((*text)->find('|') == std::string::npos);
  }
  if (p.downloaded_bytes) check_megabytes(*p.downloaded_bytes);
  if (p.total_bytes) check_megabytes(*p.total_bytes);
  // Blanks around the line and fields after the fourth change nothing.
  FUZZ_CHECK(tools::parse_ytdlp_progress(" \t" + std::string(line) + "\r\n") == progress);
  FUZZ_CHECK(tools::parse_ytdlp_progress(std::string(text::trim_white_space(line)) + "|x|y") ==
             progress);
}

// However the error text is cut into pieces, the watch says the same.
void check_unfinished_output(std::string_view text) {
  tools::UnfinishedOutputWatch whole;
  whole.feed(text);
  const bool reported = text.find("Error writing trailer") != std::string_view::npos ||
                        text.find("Error closing file") != std::string_view::npos;
  FUZZ_CHECK(whole.seen() == reported);
  tools::UnfinishedOutputWatch pieces;
  for (std::size_t at = 0, step = 1; at < text.size(); at += step, step = step * 2 % 61 + 1)
    pieces.feed(text.substr(at, step));
  FUZZ_CHECK(pieces.seen() == reported);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The probe decodes FFmpeg's error text before it looks for the duration.
  const std::string decoded = text::utf8_lossy(text);
  FUZZ_CHECK(text::is_valid_utf8(decoded));
  FUZZ_CHECK(text::is_valid_utf8(text) == (decoded == text));
  const std::string_view trimmed = text::trim_white_space(text);
  FUZZ_CHECK(trimmed.data() >= text.data() &&
             trimmed.data() + trimmed.size() <= text.data() + text.size());
  FUZZ_CHECK(text::trim_white_space(trimmed) == trimmed);
  check_duration(decoded);
  check_duration(text);
  const auto duration = tools::parse_duration_summary(decoded);
  check_unfinished_output(text);

  std::string_view rest = text;
  for (;;) {
    const auto eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    check_out_time(line, duration);
    check_progress(line);
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 1);
  }
  return 0;
}
