#include "jobs/output_formats.hpp"

#include <algorithm>

#include "text/ascii.hpp"
#include "text/unicode_text.hpp"

namespace korvella::jobs {

std::optional<std::string> accept_output_format(std::string_view format_text) {
  // ASCII lower-casing equals the Unicode mapping for these all-ASCII names
  // (see ascii_lowercase), except that U+212A KELVIN SIGN would map to "k",
  // which none of them holds.
  std::string format = text::ascii_lowercase(text::trim_white_space(format_text));
  if (std::find(OUTPUT_FORMATS.begin(), OUTPUT_FORMATS.end(), format) == OUTPUT_FORMATS.end())
    return std::nullopt;
  return format;
}

bool is_mp3_bitrate(std::string_view bitrate_text) noexcept {
  return std::find(MP3_BITRATES.begin(), MP3_BITRATES.end(), bitrate_text) != MP3_BITRATES.end();
}

std::vector<std::string> codec_args(std::string_view format, std::string_view bitrate_text) {
  for (const auto& row : CODEC_ARGS) {
    if (row.format != format) continue;
    std::vector<std::string> out(row.args.begin(),
                                 row.args.begin() + static_cast<std::ptrdiff_t>(row.count));
    if (row.bitrate_follows) out.push_back(std::string(bitrate_text) + "k");
    return out;
  }
  return {};
}

}  // namespace korvella::jobs
