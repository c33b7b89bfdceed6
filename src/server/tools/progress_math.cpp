/*
 * Pure conversions from numbers reported by the tools to task values: rounding and clamping to the
 * 0..255 progress scale and to whole seconds, a megabyte label, and the conversion estimate that
 * combines an output time, a known duration and the pace measured so far.
 */
#include "tools/progress_math.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace korvella::tools {

std::uint8_t progress_value(double value) noexcept {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  // round sends halves away from zero, so 254.5 gives 255, and -0.4 rounds to -0, which gives 0.
  if (rounded <= 0) return 0;
  if (rounded >= 255) return 255;
  return static_cast<std::uint8_t>(rounded);
}

std::uint64_t whole_seconds(double seconds) noexcept {
  if (std::isnan(seconds)) return 0;
  const double rounded = std::round(seconds);
  if (rounded <= 0) return 0;
  // 2^64 is exactly representable; every double below it converts.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

std::string megabytes_text(std::uint64_t bytes) {
  const double megabytes = static_cast<double>(bytes) / 1048576.0;
  // to_chars rounds the exact binary value: a true half such as 0.25 goes
  // to the even digit.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, megabytes, std::chars_format::fixed, 1);
  std::string text(buffer, result.ptr);
  text += " MB";
  return text;
}

std::uint8_t ytdlp_progress_value(double percent, std::uint8_t range) noexcept {
  // 50 percent of a range of 80 gives 40.
  return progress_value(percent / 100.0 * static_cast<double>(range));
}

std::optional<std::uint64_t> conversion_seconds_left(
    double media_done_s, double media_left_s, std::chrono::duration<double> elapsed) noexcept {
  // The negated comparison makes a NaN time left count as none as well.
  if (!(media_left_s > 0)) return 0;
  if (elapsed < std::chrono::seconds(1) || !(media_done_s > 0)) return std::nullopt;
  // Example: 48 s of media left and 10 s converted in 5 s elapsed give 48 * 5 / 10 = 24.
  return whole_seconds(media_left_s * elapsed.count() / media_done_s);
}

std::optional<ConversionProgress> conversion_progress(std::uint64_t out_time_us,
                                                      std::optional<double> duration_s,
                                                      std::uint8_t base, std::uint8_t max,
                                                      const ConversionPace& pace) noexcept {
  if (!duration_s || !(*duration_s > 0)) return std::nullopt;
  const double duration = *duration_s;
  const double t = static_cast<double>(out_time_us) / 1000000.0;
  // Capped at 1, so an output time past the duration stays at max.
  const double ratio = std::fmin(t / duration, 1.0);
  ConversionProgress progress;
  // With base 10, max 90 and ratio 0.2: 80 * 0.2 + 10 = 26.
  progress.value = progress_value((static_cast<double>(max) - static_cast<double>(base)) * ratio +
                                  static_cast<double>(base));
  progress.seconds_left =
      conversion_seconds_left(pace.media_s, std::fmax(duration - t, 0.0), pace.elapsed);
  return progress;
}

}  // namespace korvella::tools
