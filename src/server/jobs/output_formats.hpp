#pragma once
// The output formats and MP3 bitrates the converting routes accept, and the
// FFmpeg codec arguments of each format.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvella::jobs {

// Each accepted value is at once the output file's extension and the key
// into CODEC_ARGS.
inline constexpr std::array<std::string_view, 6> OUTPUT_FORMATS = {"mp3", "wav", "m4a",
                                                                   "aac", "ogg", "flac"};

inline constexpr std::array<std::string_view, 3> MP3_BITRATES = {"128", "192", "320"};
inline constexpr std::string_view DEFAULT_MP3_BITRATE = "192";

struct CodecArgs {
  std::string_view format;
  std::array<std::string_view, 4> args;  // the first `count` are used
  std::size_t count;
  // mp3: the last argument, "-b:a", is followed by the bitrate text and "k".
  bool bitrate_follows;
};

inline constexpr std::array<CodecArgs, 6> CODEC_ARGS = {{
    {"mp3", {"-c:a", "libmp3lame", "-b:a", ""}, 3, true},
    {"wav", {"-c:a", "pcm_s16le", "", ""}, 2, false},
    {"m4a", {"-c:a", "aac", "", ""}, 2, false},
    {"aac", {"-c:a", "aac", "-f", "adts"}, 4, false},
    {"ogg", {"-c:a", "libvorbis", "", ""}, 2, false},
    {"flac", {"-c:a", "flac", "", ""}, 2, false},
}};

// The format text trimmed of Unicode white space and lower-cased, when that
// is one of OUTPUT_FORMATS exactly: " MP3 " gives "mp3"; "mp 3", "mpeg" and
// "" give nothing.
std::optional<std::string> accept_output_format(std::string_view format_text);

// Only for "mp3": the bitrate text as received (not trimmed, not
// lower-cased) must be one of MP3_BITRATES exactly.
bool is_mp3_bitrate(std::string_view bitrate_text) noexcept;

// The codec arguments of an accepted format; the bitrate is used for "mp3"
// only. Empty for a format that is not one of OUTPUT_FORMATS.
std::vector<std::string> codec_args(std::string_view format, std::string_view bitrate_text);

}  // namespace korvella::jobs
