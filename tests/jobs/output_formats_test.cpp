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
  EXPECT_EQ(accept_output_format(std::string("mp3\0", 4)), std::nullopt);
  for (const auto f : OUTPUT_FORMATS) EXPECT_EQ(accept_output_format(f), std::string(f));
}

TEST(Mp3Bitrate, Rule) {
  for (const char* ok : {"128", "192", "320"}) EXPECT_TRUE(is_mp3_bitrate(ok)) << ok;
  for (const char* refused : {"", " 320", "320 ", "256", "0128", "128k", "1920", "64", "192\n"})
    EXPECT_FALSE(is_mp3_bitrate(refused)) << refused;
}

TEST(ConvertCommand, ArgumentsPerFormat) {
  struct Case {
    std::string format;
    std::string bitrate;
    std::vector<std::string> codec;
  };
  const std::vector<Case> cases = {
      {"mp3", "128", {"-c:a", "libmp3lame", "-b:a", "128k"}},
      {"mp3", "320", {"-c:a", "libmp3lame", "-b:a", "320k"}},
      {"wav", "999", {"-c:a", "pcm_s16le"}},
      {"m4a", "192", {"-c:a", "aac"}},
      {"aac", "192", {"-c:a", "aac", "-f", "adts"}},
      {"ogg", "", {"-c:a", "libvorbis"}},
      {"flac", "192", {"-c:a", "flac"}},
  };
  for (const auto& c : cases) {
    const tools::ToolCommand cmd =
        build_convert_command("/opt/tools/ffmpeg", "/tmp/korvella-1/input_file",
                              "/tmp/korvella-1/converted." + c.format, c.format, c.bitrate);
    std::vector<std::string> expected = {"-hide_banner",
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
                                         "-nostats"};
    expected.insert(expected.end(), c.codec.begin(), c.codec.end());
    expected.push_back("/tmp/korvella-1/converted." + c.format);
    EXPECT_EQ(cmd.program, "/opt/tools/ffmpeg");
    EXPECT_EQ(cmd.args, expected) << c.format;
  }
}

TEST(ConvertCommand, EveryFormatHasCodecArguments) {
  for (const auto f : OUTPUT_FORMATS) EXPECT_FALSE(codec_args(f, "192").empty()) << f;
  EXPECT_TRUE(codec_args("opus", "192").empty());
}

}  // namespace
}  // namespace korvella::jobs
