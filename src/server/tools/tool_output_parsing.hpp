#pragma once
// Readers of tool output: the duration in FFmpeg's input summary, FFmpeg's
// "out_time_us=" progress lines, yt-dlp's "PG:" progress lines and FFmpeg's
// report of an output it could not finish. Also the input options that the
// duration probe shares with the conversion.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvella::tools {

// One yt-dlp progress line: "PG:" downloaded|total|speed|eta.
struct YtdlpProgress {
  std::optional<double> percent;  // downloaded / total * 100, when both are known and total > 0
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> speed;  // as the tool wrote it; absent when empty or "NA"
  std::optional<std::string> eta;    // likewise, in seconds

  friend bool operator==(const YtdlpProgress&, const YtdlpProgress&) = default;
};

// The FFmpeg demuxers an input of ours may be read with: real audio and
// video containers. Playlist and reference formats (hls, concat, dash, sdp,
// image2, ...) would read other local files into the result.
inline constexpr std::string_view MEDIA_INPUT_FORMATS =
    "aac,ac3,aiff,amr,ape,asf,au,avi,caf,dts,eac3,flac,flv,matroska,mlp,mov,mp3,mpeg,mpegts,nut,ogg,rm,"
    "truehd,tta,w64,wav,wv,xwma";

// "-format_whitelist" MEDIA_INPUT_FORMATS "-i" input: FFmpeg refuses an
// input whose format is off the list ("Format not on whitelist"), nested
// opens included, so a run reads the input file alone.
std::vector<std::string> media_input_args(const std::filesystem::path& input);

// Runs `ffmpeg -hide_banner <media_input_args>`, reads both of its streams
// to their ends (no time limit) and reads the duration from its standard
// error. Absent when FFmpeg cannot be started or waited for, when it refuses
// the input, or when the summary has no readable duration.
boost::asio::awaitable<std::optional<double>> probe_duration(std::filesystem::path ffmpeg,
                                                             std::filesystem::path input);

// The duration in seconds after the first "Duration: " of FFmpeg's error
// text: hours:minutes:seconds up to the next "," (or the end of the text).
std::optional<double> parse_duration_summary(std::string_view stderr_text);

// "out_time_us=" at the very start, then an unsigned integer (white space
// around it allowed).
std::optional<std::uint64_t> parse_out_time_us(std::string_view line);

// Absent unless the trimmed line starts with "PG:" and has at least four
// "|"-separated fields; then a YtdlpProgress, even with every field absent.
std::optional<YtdlpProgress> parse_ytdlp_progress(std::string_view line);

// Watches FFmpeg's standard error, fed in pieces as it comes, for the report
// that an output file could not be finished: writing the trailer or closing
// the file failed (a full disk, say). FFmpeg 5 logs that and still exits
// with 0, leaving a torn file behind.
class UnfinishedOutputWatch {
 public:
  void feed(std::string_view bytes);
  bool seen() const noexcept { return seen_; }

 private:
  std::string tail_;  // the end of the text so far: a report split between pieces is still found
  bool seen_ = false;
};

}  // namespace korvella::tools
