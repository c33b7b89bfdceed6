#pragma once
// The arithmetic that turns tool progress into task progress and texts.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace korvella::tools {

// Rounded to the nearest integer, halves away from zero, then limited to
// 0..255; NaN gives 0.
std::uint8_t progress_value(double value) noexcept;

// Rounded like progress_value, then limited to 0..2^64-1; NaN gives 0.
std::uint64_t whole_seconds(double seconds) noexcept;

// bytes / 2^20 with one decimal, exact halves to the even digit, and " MB":
// 1572864 gives "1.5 MB", 262144 "0.2 MB". Independent of the C locale.
std::string megabytes_text(std::uint64_t bytes);

// yt-dlp: percent / 100 * range.
std::uint8_t ytdlp_progress_value(double percent, std::uint8_t range) noexcept;

// How long the conversion still takes at its pace so far: the media time
// left divided by the media seconds converted per elapsed second, in whole
// seconds. 0 once no media time is left; nothing before one second has
// passed or while no media time has been converted (no pace yet).
std::optional<std::uint64_t> conversion_seconds_left(
    double media_done_s, double media_left_s, std::chrono::duration<double> elapsed) noexcept;

// The conversion's pace so far: `media_s` seconds of media converted in
// `elapsed` wall-clock time.
struct ConversionPace {
  double media_s = 0;
  std::chrono::duration<double> elapsed{0};
};

// FFmpeg: an output time mapped onto base..max of a known duration, and the
// wall-clock time left at `pace` (conversion_seconds_left).
struct ConversionProgress {
  std::uint8_t value = 0;
  std::optional<std::uint64_t> seconds_left;
};
// Nothing unless the duration is given and greater than 0.
std::optional<ConversionProgress> conversion_progress(std::uint64_t out_time_us,
                                                      std::optional<double> duration_s,
                                                      std::uint8_t base, std::uint8_t max,
                                                      const ConversionPace& pace) noexcept;

}  // namespace korvella::tools
