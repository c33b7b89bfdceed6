/*
 * Pins the input rules of the conversion job with table-driven cases. They show which format texts
 * become a lowercase accepted format once surrounding Unicode White_Space is dropped, which MP3
 * bitrate strings pass, and the full argument vector the convert command builder returns for one
 * mp3 request. Each table pairs an input with its expected outcome, and each check streams the
 * input into the failure message so a mismatch names the row that broke.
 */
#include "jobs/output_formats.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "jobs/convert_command.hpp"
#include "tools/tool_output_parsing.hpp"

namespace korvella::jobs {
namespace {

TEST(OutputFormat, Rule) {
  struct Case {
    std::string text;
    std::optional<std::string> accepted;
  };
  // Accepted rows show trimming plus case folding. Refused rows show that inner spaces, other
  // words, dots, characters outside White_Space, a stray invalid byte and formats outside the list
  // all give nullopt.
  const std::vector<Case> cases = {
      {"mp3", "mp3"},
      {" MP3 ", "mp3"},
      {"\t\n Flac\r\n", "flac"},
      {"\xC2\xA0wav\xE3\x80\x80", "wav"},      // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xE2\x80\x83Ogg\xE2\x80\xA8", "ogg"},  // EM SPACE, LINE SEPARATOR
      {"M4A", "m4a"},
      {"aAc", "aac"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"mp 3", std::nullopt},
      {"mpeg", std::nullopt},
      {"mp3.", std::nullopt},
      {".mp3", std::nullopt},
      {"\xE2\x80\x8Bmp3", std::nullopt},  // ZERO WIDTH SPACE is not White_Space
      {"\xEF\xBB\xBFmp3", std::nullopt},  // nor is the byte-order mark
      {"mp3\xFF", std::nullopt},
      {"opus", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(accept_output_format(c.text), c.accepted) << c.text;
  // Built with an explicit length of 4 so the embedded NUL reaches the function; a plain literal
  // would stop at the NUL and test "mp3" a second time.
  EXPECT_EQ(accept_output_format(std::string("mp3\0", 4)), std::nullopt);
}

TEST(Mp3Bitrate, Rule) {
  for (const char* ok : {"128", "192", "320"}) EXPECT_TRUE(is_mp3_bitrate(ok)) << ok;
  // Only the three exact strings pass: surrounding space, a leading zero, a unit suffix, a
  // trailing newline, an unlisted rate or an extra digit is refused.
  for (const char* refused : {"", " 320", "320 ", "256", "0128", "128k", "1920", "64", "192\n"})
    EXPECT_FALSE(is_mp3_bitrate(refused)) << refused;
}

// The command's frame around the codec arguments, which EveryFormatConverts
// checks per format in what FFmpeg writes.
TEST(ConvertCommand, Arguments) {
  const tools::ToolCommand cmd =
      build_convert_command("/opt/tools/ffmpeg", "/tmp/korvella-1/input_file",
                            "/tmp/korvella-1/converted.mp3", "mp3", "320");
  const std::vector<std::string> expected = {"-hide_banner",
                                             "-loglevel",
                                             "error",
                                             "-nostdin",
                                             "-y",
                                             "-format_whitelist",
                                             std::string(tools::MEDIA_INPUT_FORMATS),
                                             "-i",
                                             "/tmp/korvella-1/input_file",
                                             "-map",
                                             "0:a:0",
                                             "-vn",
                                             "-progress",
                                             "pipe:1",
                                             "-nostats",
                                             "-c:a",
                                             "libmp3lame",
                                             "-b:a",
                                             "320k",
                                             "/tmp/korvella-1/converted.mp3"};
  EXPECT_EQ(cmd.program, "/opt/tools/ffmpeg");
  EXPECT_EQ(cmd.args, expected);
}

}  // namespace
}  // namespace korvella::jobs
