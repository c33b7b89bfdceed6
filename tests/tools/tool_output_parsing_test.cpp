/*
 * Table-driven tests for the pure helpers that turn tool output into numbers and progress:
 * number-text parsing, FFmpeg out_time_us lines and duration summaries, yt-dlp PG lines, the
 * progress and time arithmetic, and the watch that spots FFmpeg's unfinished-output reports. Each
 * case array is walked in order, every input goes through the function under test, and the result
 * is compared with the expected value, with the input text streamed into the failure message.
 * Optional results are checked for presence before their value, so an empty expectation is never
 * dereferenced.
 */
#include "tools/tool_output_parsing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "tools/number_text.hpp"
#include "tools/progress_math.hpp"

namespace korvella::tools {
namespace {

// Expected result of decimal text that overflows a double; also fed to the clamping helpers and
// used as a duration.
constexpr double INF = std::numeric_limits<double>::infinity();

// ---- number forms ----------------------------------------------------------

TEST(NumberText, UnsignedInteger) {
  struct Case {
    const char* text;
    // An empty expectation means the text must be rejected, not read as zero.
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"0", 0},
      {"750", 750},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},  // one past 64 bits
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-7", std::nullopt},
      {"-0", std::nullopt},
      {"++7", std::nullopt},
      {"1.0", std::nullopt},
      {"12.5", std::nullopt},
      {"1e3", std::nullopt},
      {"NA", std::nullopt},
      {"N/A", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE is no ASCII digit
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_unsigned_integer(c.text), c.expected) << '"' << c.text << '"';
}

// Exponents and signs are accepted, but a bare or dangling dot, the words inf and nan, hex forms
// and any surrounding space are not; out-of-range exponents saturate to infinity or underflow to
// zero instead of failing.
TEST(NumberText, DecimalNumber) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  } cases[] = {
      {"0", 0.0},
      {"25.47", 25.47},
      {"+3", 3.0},
      {"-1.5", -1.5},
      {"00", 0.0},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"2.5e-1", 0.25},
      {"1e400", INF},
      {"-1e400", -INF},
      {"1e-400", 0.0},
      {"0.000e999999999999999999999", 0.0},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {".5", std::nullopt},
      {"5.", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"e3", std::nullopt},
      {"1.2.3", std::nullopt},
      {"inf", std::nullopt},
      {"-infinity", std::nullopt},
      {"nan", std::nullopt},
      {"NaN", std::nullopt},
      {"0x1p3", std::nullopt},
      {"0x10", std::nullopt},
      {"N/A", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_decimal_number(c.text);
    // Presence is asserted first so that a mismatch stops the case before *c.expected is read.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << '"' << c.text << '"';
    if (got) {
      EXPECT_EQ(*got, *c.expected) << '"' << c.text << '"';
      // EXPECT_EQ holds -0.0 equal to 0.0, so the sign is compared separately: "1e-400" must give
      // positive zero.
      EXPECT_EQ(std::signbit(*got), std::signbit(*c.expected)) << '"' << c.text << '"';
    }
  }
}

// ---- out_time_us ---------------------------------------------------------

TEST(ParseOutTimeUs, Lines) {
  // Only the exact lowercase key at the very start of the line counts; the value may be padded
  // with ASCII or Unicode spaces but must be a plain unsigned integer that fits in 64 bits.
  struct Case {
    const char* line;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"out_time_us=750", 750},
      {"out_time_us= 42", 42},
      {"out_time_us=42 \t", 42},
      {"out_time_us=\xe2\x80\x83"
       "42\xc2\xa0",
       42},  // EM SPACE, NO-BREAK SPACE
      {"out_time_us=+7", 7},
      {"out_time_us=0", 0},
      {"out_time_us=18446744073709551615", 18446744073709551615ull},
      {"out_time_us=18446744073709551616", std::nullopt},
      {"out_time_us=-7", std::nullopt},
      {"out_time_us=N/A", std::nullopt},
      {"out_time_us=", std::nullopt},
      {"out_time_us=1.5", std::nullopt},
      {" out_time_us=42", std::nullopt},
      {"OUT_TIME_US=42", std::nullopt},
      {"out_time_ms=42", std::nullopt},
      {"out_time=00:00:01.000000", std::nullopt},
      {"progress=continue", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_out_time_us(c.line), c.expected) << '"' << c.line << '"';
}

// ---- yt-dlp progress -----------------------------------------------------

YtdlpProgress progress(std::optional<double> percent, std::optional<std::uint64_t> downloaded,
                       std::optional<std::uint64_t> total, std::optional<std::string> speed,
                       std::optional<std::string> eta) {
  // Argument order follows the YtdlpProgress field order: percent, downloaded, total, speed, eta.
  return YtdlpProgress{percent, downloaded, total, std::move(speed), std::move(eta)};
}

TEST(ParseYtdlpProgress, Lines) {
  // 1024 of 2048 bytes gives the 50.0 percent; percent is present only when both byte counts parse
  // and the total is non-zero, as the "PG:5|0" and "PG:12.5|100" cases show.
  const auto full = progress(50.0, 1024, 2048, "1.2MiB/s", "5");
  struct Case {
    std::string line;
    // Four pieces are required and any after the fourth are ignored; speed and eta are kept as
    // text, so "na" and "N/A" pass through unchanged.
    std::optional<YtdlpProgress> expected;
  } cases[] = {
      {"PG:1024|2048|1.2MiB/s|5", full},
      {"  PG: 1024 | 2048 |\t1.2MiB/s | 5 \r", full},
      {"\xe3\x80\x80PG:1024\xc2\xa0|2048|1.2MiB/s|5\xe2\x80\xa8",
       full},  // IDEOGRAPHIC SPACE, NBSP, LINE SEPARATOR
      {"PG:1024|2048|1.2MiB/s|5|extra|pieces", full},
      {"PG:NA|NA|NA|NA",
       progress(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
      {"PG:|||", progress(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
      {"PG:5|0|NA|NA", progress(std::nullopt, 5, 0, std::nullopt, std::nullopt)},
      {"PG:12.5|100|x|y", progress(std::nullopt, std::nullopt, 100, "x", "y")},
      {"PG:+5|+10|na|N/A", progress(50.0, 5, 10, "na", "N/A")},
      {"PG:-5|10|a|b", progress(std::nullopt, std::nullopt, 10, "a", "b")},
      {"PG:3|2|a|b", progress(150.0, 3, 2, "a", "b")},
      {"PG:1|3|a|b", progress(1.0 / 3.0 * 100.0, 1, 3, "a", "b")},
      {"PG:18446744073709551616|10|a|b", progress(std::nullopt, std::nullopt, 10, "a", "b")},
      {"PG:1|2|3", std::nullopt},
      {"pg:1|2|3|4", std::nullopt},
      {"PG 1|2|3|4", std::nullopt},
      {"[download]  50.0% of 2.00KiB", std::nullopt},
      {"xPG:1|2|3|4", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_ytdlp_progress(c.line), c.expected) << '"' << c.line << '"';
}

// The division comes first: 1/3*100 is not the same double as 100/3.
TEST(ParseYtdlpProgress, DividesBeforeScaling) {
  const auto got = parse_ytdlp_progress("PG:1|3|a|b");
  ASSERT_TRUE(got && got->percent);
  // The stored percent is downloaded / total * 100, with the division done first.
  EXPECT_EQ(*got->percent, 1.0 / 3.0 * 100.0);
  EXPECT_NE(*got->percent, 100.0 / 3.0);
}

// ---- FFmpeg summary ------------------------------------------------------

TEST(ParseDurationSummary, Texts) {
  // The text after the first "Duration: " up to the next comma, or to the end, must split on
  // colons into exactly three decimal numbers; "1:75:00" is not range-checked and gives 3600 + 75
  // * 60 = 8100.
  struct Case {
    const char* text;
    std::optional<double> expected;
  } cases[] = {
      {"Input #0, wav, from 'a.wav':\n  Duration: 00:03:25.47, bitrate: 1411 kb/s\n",
       3 * 60 + 25.47},
      {"Duration: 00:03:25.47, start: 0.000000", 3 * 60 + 25.47},
      {"Duration: 1:75:00, x", 8100.0},
      {"Duration: 0:0:2.5", 2.5},  // no "," at all: runs to the end
      {"Duration: 0:0:2.5\nOutput #0: x", std::nullopt},
      {"Duration: 0:0:2.5\nnext: 1,", std::nullopt},  // four parts up to the ","
      {"Duration:  \xc2\xa0 01 : 02 : 03 \t, x", 3723.0},
      {"Duration: +1:-1:0.5e1, x", 3600.0 - 60.0 + 5.0},
      {"Duration: N/A, start: 0", std::nullopt},
      {"Duration: 00:03, x", std::nullopt},
      {"Duration: 00:00:03:00, x", std::nullopt},
      {"Duration: 00:0x:03, x", std::nullopt},
      {"Duration: :00:03, x", std::nullopt},
      {"Duration: 00:00:inf, x", std::nullopt},
      {"duration: 00:00:03, x", std::nullopt},
      {"Duration:00:00:03, x", std::nullopt},
      {"a.mp3: Invalid data found when processing input\n", std::nullopt},
      {"", std::nullopt},
      // The first "Duration: " counts, even when a later one would parse.
      {"Duration: N/A, x\nDuration: 00:00:01.00, y", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_duration_summary(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got) {
      // A tolerant comparison, since sums such as 3 * 60 + 25.47 may differ in the last bit; the
      // exact summing order is checked in AdditionOrder.
      EXPECT_DOUBLE_EQ(*got, *c.expected) << c.text;
    }
  }
}

// minutes*60 + hours*3600 + seconds, added in that order: grouping the
// seconds with the minutes gives another double here.
TEST(ParseDurationSummary, AdditionOrder) {
  // Fractional hours and minutes are accepted, which makes the summing order visible in the last
  // bit.
  const auto got = parse_duration_summary("Duration: 0.72:22.88:94.53, x");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (22.88 * 60 + 0.72 * 3600) + 94.53);
  EXPECT_NE(*got, 0.72 * 3600 + (22.88 * 60 + 94.53));
}

// ---- progress arithmetic -------------------------------------------------

TEST(ProgressMath, ProgressValueRoundsAndClamps) {
  // Rounds half away from zero (0.5 to 1, 2.5 to 3) and clamps to 0..255; negatives and NaN give
  // 0, anything at or above 254.5 gives 255.
  struct Case {
    double value;
    std::uint8_t expected;
  } cases[] = {
      {0.0, 0},     {0.49, 0},  {0.5, 1},  {1.5, 2},          {2.5, 3},     {52.5, 53},
      {-0.4, 0},    {-0.5, 0},  {-7.0, 0}, {254.4, 254},      {254.5, 255}, {255.0, 255},
      {300.0, 255}, {INF, 255}, {-INF, 0}, {std::nan(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_value(c.value), c.expected) << c.value;
}

TEST(ProgressMath, YtdlpValue) {
  // The percent is scaled by the range, 50 * 70 / 100 = 35; the result is not capped at the range,
  // only at 255.
  EXPECT_EQ(ytdlp_progress_value(50.0, 70), 35);
  EXPECT_EQ(ytdlp_progress_value(150.0, 70), 105);  // the registry caps it
  // 33.33... of a range of 100 rounds down to 33.
  EXPECT_EQ(ytdlp_progress_value(1.0 / 3.0 * 100.0, 100), 33);
  EXPECT_EQ(ytdlp_progress_value(2.5, 100), 3);  // 2.5 exactly: half away from zero
  EXPECT_EQ(ytdlp_progress_value(5000.0, 100), 255);
  EXPECT_EQ(ytdlp_progress_value(100.0, 0), 0);
}

// Bytes are divided by 1048576 and shown with one decimal, exact halves going to the even digit:
// 262144 is 0.25 and gives 0.2, 786432 is 0.75 and gives 0.8.
TEST(ProgressMath, MegabytesText) {
  struct Case {
    std::uint64_t bytes;
    const char* expected;
  } cases[] = {
      {0, "0.0 MB"},
      {1, "0.0 MB"},
      {52428, "0.0 MB"},    // 0.04999...
      {52429, "0.1 MB"},    // 0.05000...
      {262144, "0.2 MB"},   // 0.25 exactly: to the even digit
      {786432, "0.8 MB"},   // 0.75 exactly
      {1310720, "1.2 MB"},  // 1.25 exactly
      {1572864, "1.5 MB"},
      {1048576, "1.0 MB"},
      {3145728, "3.0 MB"},
      {10433331, "9.9 MB"},   // 9.9499998...
      {10433332, "10.0 MB"},  // 9.9500007...
      {18446744073709551615ull, "17592186044416.0 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(megabytes_text(c.bytes), c.expected) << c.bytes;
}

// Rounds to the nearest second; negatives and NaN give 0, and values too large for 64 bits,
// infinity included, saturate at the maximum.
TEST(ProgressMath, WholeSeconds) {
  EXPECT_EQ(whole_seconds(0.0), 0u);
  EXPECT_EQ(whole_seconds(0.5), 1u);
  EXPECT_EQ(whole_seconds(41.6), 42u);
  EXPECT_EQ(whole_seconds(-3.0), 0u);
  EXPECT_EQ(whole_seconds(std::nan("")), 0u);
  EXPECT_EQ(whole_seconds(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(whole_seconds(INF), std::numeric_limits<std::uint64_t>::max());
}

// The value is base + (max - base) * out_time / duration, rounded, and the time left is the media
// still to convert divided by the pace, which counts only once at least one wall second and some
// media have passed.
TEST(ProgressMath, ConversionProgress) {
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t out_time_us;
    std::optional<double> duration;
    std::uint8_t base, max;
    double paced_media_s, paced_wall_s;  // the pace so far
    std::optional<int> value;
    // Beyond the duration the value is max with 0 left whatever the pace; an infinite duration
    // keeps the value at base with the maximum time left; a missing, zero, negative or NaN
    // duration gives no result.
    std::optional<std::uint64_t> seconds_left;
  } cases[] = {
      {5'000'000, 10.0, 5, 100, 5.0, 2.0, 53, 2u},  // 95 * 0.5 + 5 = 52.5; 5 s at 2.5 per second
      {5'000'000, 10.0, 72, 100, 5.0, 2.0, 86, 2u},
      {5'000'000, 10.0, 5, 100, 1.0, 2.0, 53, 10u},   // half real time since the first report
      {2'000'000, 10.0, 5, 100, 2.0, 1.0, 24, 4u},    // exactly one second: the pace is known
      {2'000'000, 10.0, 5, 100, 2.0, 0.99, 24, {}},   // not yet
      {1'400'000, 10.0, 5, 100, 1.4, 1.0, 18, 6u},    // 6.14 s rounds to 6
      {3'000'000, 10.0, 72, 100, 0.0, 5.0, 80, {}},   // nothing converted meanwhile: no pace
      {20'000'000, 10.0, 5, 100, 0.0, 0.0, 100, 0u},  // beyond the duration: done, pace or not
      {10'000'000, 10.0, 5, 100, 0.0, 0.0, 100, 0u},
      {1'000'000, INF, 5, 100, 1.0, 2.0, 5, MAX},
      {1'000'000, std::nullopt, 5, 100, 1.0, 2.0, {}, {}},
      {1'000'000, 0.0, 5, 100, 1.0, 2.0, {}, {}},
      {1'000'000, -4.0, 5, 100, 1.0, 2.0, {}, {}},
      {1'000'000, std::nan(""), 5, 100, 1.0, 2.0, {}, {}},
  };
  for (const auto& c : cases) {
    const ConversionPace pace{c.paced_media_s, std::chrono::duration<double>(c.paced_wall_s)};
    const auto got = conversion_progress(c.out_time_us, c.duration, c.base, c.max, pace);
    // The cases carry no names, so each failure is labelled with its inputs.
    SCOPED_TRACE(std::to_string(c.out_time_us) + " us at " + std::to_string(c.paced_media_s) +
                 " in " + std::to_string(c.paced_wall_s) + " s");
    ASSERT_EQ(got.has_value(), c.value.has_value());
    if (got) {
      EXPECT_EQ(got->value, *c.value);
      EXPECT_EQ(got->seconds_left, c.seconds_left);
    }
  }
}

// ---- unfinished output ----------------------------------------------------

TEST(UnfinishedOutputWatch, FindsTheReportHoweverTheTextIsCut) {
  const std::string text =
      "[aac @ 0x5] Too many bits per frame requested\n"
      "Error writing trailer of /tmp/k/converted.m4a: No space left on device\n";
  // Every cut of the text into two pieces, then byte by byte.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    // A fresh watch for each cut, so a report seen under one cut cannot leak into the next.
    UnfinishedOutputWatch watch;
    watch.feed(std::string_view(text).substr(0, cut));
    watch.feed(std::string_view(text).substr(cut));
    EXPECT_TRUE(watch.seen()) << cut;
  }
  UnfinishedOutputWatch bytewise;
  // One byte per feed proves the watch carries a partial match across every call.
  for (const char c : text) bytewise.feed(std::string_view(&c, 1));
  EXPECT_TRUE(bytewise.seen());
}

// Only FFmpeg's exact, case-sensitive phrases count as a report; decoder errors and a phrase
// broken by a newline do not.
TEST(UnfinishedOutputWatch, OtherErrorsAreNoReport) {
  struct Case {
    const char* text;
    bool seen;
  } cases[] = {
      {"Error closing file out.ogg: Input/output error\n", true},
      {"[out#0/flac @ 0x1] Error writing trailer: No space left on device\n", true},
      {"Error while decoding stream #0:0: Invalid data found when processing input\n", false},
      {"Error writing\ntrailer\n", false},
      {"error writing trailer\n", false},  // FFmpeg's own text only
      {"", false},
  };
  for (const auto& c : cases) {
    UnfinishedOutputWatch watch;
    watch.feed(c.text);
    EXPECT_EQ(watch.seen(), c.seen) << c.text;
  }
  // A report after a long text is found; seen stays seen.
  UnfinishedOutputWatch watch;
  // 100000 bytes come before the report, which then arrives split over two feeds; the text fed
  // afterwards must not clear the seen state.
  watch.feed(std::string(100000, 'x'));
  watch.feed("Error closing fi");
  watch.feed("le x: EIO");
  watch.feed("more text");
  EXPECT_TRUE(watch.seen());
}

}  // namespace
}  // namespace korvella::tools
