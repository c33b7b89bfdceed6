// The real FFmpeg through probe_duration and run_ffmpeg, and the fake yt-dlp
// that the job and route tests use, through the runners.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "registry/cancel_registry.hpp"
#include "registry/task_registry.hpp"
#include "tool_test_support.hpp"
#include "tools/runners.hpp"
#include "tools/tool_output_parsing.hpp"

namespace korvella::tools {
using namespace test;
namespace {

// Both fixtures skip every test when no FFmpeg is found at this fixed path.
const std::filesystem::path FFMPEG = "/usr/bin/ffmpeg";

class RealFfmpegTest : public ToolTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(FFMPEG)) GTEST_SKIP() << "no " << FFMPEG;
  }

  // A tone of `seconds` made by FFmpeg itself.
  std::filesystem::path make_tone(const std::string& name, const std::string& seconds) {
    const auto path = dir_ / name;
    // The lavfi sine source generates the tone with no input file; -y overwrites an existing file
    // and -nostdin keeps FFmpeg off the test's stdin.
    const auto result = run(tools::run_with_timeout(
        tools::ToolCommand{FFMPEG,
                           {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                            "-i", "sine=frequency=440:duration=" + seconds, path.string()}},
        METADATA_TIMEOUT));
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void; a failed tone still returns its path, and the caller's checks on it then fail.
    EXPECT_TRUE(result.has_value() && result->exit_code == 0);
    return path;
  }
};

TEST_F(RealFfmpegTest, ProbesDuration) {
  const auto tone = make_tone("tone.wav", "2.5");
  const auto duration = run(tools::probe_duration(FFMPEG, tone));
  ASSERT_TRUE(duration.has_value());
  // A 2.5-second tone must probe to within 0.05 s of that length.
  EXPECT_NEAR(*duration, 2.5, 0.05);
}

TEST_F(RealFfmpegTest, ProbeWithoutDuration) {
  const auto not_media = dir_ / "notes.mp3";
  std::ofstream(not_media) << "not audio at all\n";
  // Each of these gives nullopt: a file named .mp3 that holds text, a missing file, and an FFmpeg
  // path that does not exist.
  EXPECT_EQ(run(tools::probe_duration(FFMPEG, not_media)), std::nullopt);
  EXPECT_EQ(run(tools::probe_duration(FFMPEG, dir_ / "missing.wav")), std::nullopt);
  EXPECT_EQ(run(tools::probe_duration(dir_ / "no-ffmpeg", make_tone("t.wav", "1"))), std::nullopt);
}

// A real conversion with "-progress pipe:1" ends at the full range.
TEST_F(RealFfmpegTest, ConversionReportsProgress) {
  const auto tone = make_tone("tone.wav", "3");
  const auto duration = run(tools::probe_duration(FFMPEG, tone));
  ASSERT_TRUE(duration.has_value());
  const std::string task = registry::TASKS().create_task();
  // Progress is set to 72 first, the same number run_ffmpeg gets after the duration, so the record
  // starts there and must climb to 99 or more by the end.
  registry::TASKS().update_progress(task, 72);
  const auto output = dir_ / "converted.mp3";
  // -progress pipe:1 sends FFmpeg's key=value progress to stdout, where run_ffmpeg reads it;
  // -nostats keeps the usual stats line off stderr.
  const auto outcome = run(tools::run_ffmpeg(
      task,
      tools::ToolCommand{FFMPEG,
                         {"-hide_banner", "-loglevel", "error", "-nostats", "-nostdin", "-y", "-i",
                          tone.string(), "-map", "0:a:0", "-vn", "-progress", "pipe:1", "-c:a",
                          "libmp3lame", "-b:a", "128k", output.string()}},
      duration, 72, 100));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, 0u);
  const auto record = registry::TASKS().find_task(task);
  ASSERT_TRUE(record.has_value());
  EXPECT_GE(record->progress, 99);
  EXPECT_EQ(record->phase, "convert");
  // A conversion this short ends within its first second, before its pace
  // is known; at its end nothing is left.
  EXPECT_TRUE(!record->eta || *record->eta == "0") << *record->eta;
  // The converted mp3 must exist and must not be empty.
  EXPECT_GT(std::filesystem::file_size(output), 0u);
}

// The time left is wall-clock time at the conversion's own pace: none in the
// first second, then falling, within a factor of two of what really remains
// until the media is done (give or take the rounding to whole seconds), not
// counting how long a busy machine takes to end the process. "-re" holds
// FFmpeg to real time on its generated input, as a slow conversion would go.
TEST_F(RealFfmpegTest, TimeLeftFollowsTheConversionsPace) {
  using Clock = std::chrono::steady_clock;
  // Converts a clock duration to seconds as a double.
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  constexpr double MEDIA_SECONDS = 4.0;
  const std::string task = registry::TASKS().create_task();
  struct Reading {
    Clock::time_point at;
    std::optional<std::string> eta;
  };
  std::vector<Reading> readings;
  // Only the flag is atomic: readings is written by the sampler alone and read here only after
  // join.
  std::atomic<bool> running{true};
  const auto start = Clock::now();
  // Samples the task's time left every 50 ms while run_ffmpeg blocks this thread, which gives
  // about 80 readings over the 4-second run.
  std::thread sampler([&] {
    while (running) {
      readings.push_back({Clock::now(), registry::TASKS().find_task(task).value().eta});
      std::this_thread::sleep_for(50ms);
    }
  });
  // -re holds the lavfi input to real time and "-f null -" discards the output, so the run lasts
  // about MEDIA_SECONDS and writes nothing.
  const auto outcome = run(tools::run_ffmpeg(
      task,
      tools::ToolCommand{FFMPEG,
                         {"-hide_banner", "-loglevel", "error", "-nostats", "-nostdin", "-re", "-f",
                          "lavfi", "-i", "sine=frequency=440:duration=4", "-progress", "pipe:1",
                          "-f", "null", "-"}},
      MEDIA_SECONDS, 5, 100));
  running = false;
  sampler.join();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_EQ(*outcome, 0u);
  // Once the run has ended successfully, the time left is exactly "0".
  EXPECT_EQ(registry::TASKS().find_task(task).value().eta, "0");
  const auto done =
      std::find_if(readings.begin(), readings.end(), [](const Reading& r) { return r.eta == "0"; });
  // The first "0" reading marks when the end was seen; if the sampler never caught one, the time
  // after join is used instead.
  const auto end = done != readings.end() ? done->at : Clock::now();

  std::optional<long> first, last;
  int judged = 0;
  for (const Reading& r : readings) {
    // Readings taken at or after the end are not judged.
    if (r.at >= end) break;
    if (seconds(r.at - start) < 1.0) {
      // Within the first second, no time left may be shown at all.
      EXPECT_FALSE(r.eta) << "a time left of " << *r.eta << " s before the pace is known";
      continue;
    }
    // After the first second, a missing value is passed over and only present values are judged.
    if (!r.eta) continue;
    const long eta = std::stol(*r.eta);
    if (last) {
      // The time left may hold steady between readings but must never rise.
      EXPECT_LE(eta, *last) << "the time left rose at " << seconds(r.at - start) << " s";
    }
    if (!first) first = eta;
    last = eta;
    const double real = seconds(end - r.at);
    // Readings less than a second from the end are not held to the band, because rounding to whole
    // seconds outweighs it there, but they still count for the rise check and for first and last.
    // Example: a reading 2.1 s before the end must show between 0.55 and 4.7, so 1 to 4.
    if (real < 1.0) continue;
    ++judged;
    EXPECT_GE(eta, real / 2 - 0.5)
        << "at " << seconds(r.at - start) << " s, " << real << " s really left";
    EXPECT_LE(eta, real * 2 + 0.5)
        << "at " << seconds(r.at - start) << " s, " << real << " s really left";
  }
  // At 50 ms between readings, the span from one second after the start to one second before the
  // end gives about 40 judged readings, so a minimum of 10 leaves room for a loaded machine.
  EXPECT_GE(judged, 10);
  ASSERT_TRUE(first && last);
  // Over the whole run the time left must have fallen, not merely held.
  EXPECT_LT(*last, *first);
  // Prints the measured figures to the test log for reading only; nothing checks them.
  std::printf(
      "[ figures ] %.1f s of media in %.2f s; time left first %ld s, last %ld s; %d readings judged\n",
      MEDIA_SECONDS, seconds(end - start), *first, *last, judged);
}

// ---- the fake yt-dlp -----------------------------------------------------

class FakeYtdlpTest : public ToolTest {
 protected:
  // The fake logs its runs as JSON lines to the file that FAKE_YTDLP_LOG names; TearDown unsets
  // the variable so later tests are not logged.
  void SetUp() override {
    if (!std::filesystem::exists(FFMPEG)) GTEST_SKIP() << "no " << FFMPEG;
    ::setenv("FAKE_YTDLP_LOG", log_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("FAKE_YTDLP_LOG"); }

  // The fake's metadata call: -J asks for the JSON document on stdout, and the video id in the URL
  // selects the scenario.
  static ToolCommand metadata(const std::string& url) {
    return ToolCommand{test::fakes_dir() / "yt-dlp",
                       {"-J", "--no-playlist", "--no-warnings", "--no-color", url}};
  }

  // Builds a download command line in this order: the caller's format options, fixed flags, a
  // progress template, then -o with the output path, and the URL last.
  static std::vector<std::string> download_args(std::vector<std::string> head, std::string output,
                                                std::string url) {
    for (std::string arg : {"--no-playlist", "--no-warnings", "--no-color", "--socket-timeout",
                            "30", "--newline", "--progress-template"})
      head.push_back(arg);
    // The adjacent literals join into one argument; each progress line comes out as download:PG:
    // followed by downloaded bytes, total bytes, speed text and eta, separated by |.
    head.push_back(
        "download:PG:%(progress.downloaded_bytes)s|%(progress.total_bytes)s|%(progress._speed_str)"
        "s|"
        "%(progress.eta)s");
    head.push_back("-o");
    head.push_back(std::move(output));
    head.push_back(std::move(url));
    return head;
  }

  // When the run itself fails, this records a test failure and returns an empty output, so a table
  // of cases keeps going.
  CollectedOutput collect(const ToolCommand& command) {
    const auto result = run(run_with_timeout(command, METADATA_TIMEOUT));
    if (!result) {
      ADD_FAILURE() << result.error().text;
      return {};
    }
    return *result;
  }

  // dir_ belongs to the ToolTest base, which is constructed before this member, so the path is
  // ready here.
  std::filesystem::path log_ = dir_ / "ytdlp-log.jsonl";
};

TEST_F(FakeYtdlpTest, MetadataDocument) {
  const auto output = collect(metadata("https://www.youtube.com/watch?v=okVideo0001&t=3"));
  EXPECT_EQ(output.exit_code, 0u);
  const auto doc = nlohmann::json::parse(output.stdout_text);
  EXPECT_EQ(doc["title"], "Fake Video okVideo0001");
  EXPECT_EQ(doc["channel"], "Fake Channel");
  EXPECT_EQ(doc["thumbnails"][1]["url"], "https://i.example/okVideo0001.jpg");
  std::vector<int> mp4_video_heights;
  for (const auto& format : doc["formats"])
    if (format["ext"] == "mp4" && format["vcodec"] != "none")
      mp4_video_heights.push_back(format["height"]);
  // These are the heights of the mp4 formats that carry video, in the document's own order.
  EXPECT_EQ(mp4_video_heights, (std::vector<int>{360, 1080, 720, 720}));
}

// Each URL's video id selects a scenario in the fake; a URL with no id fails in the same way as a
// failing video.
TEST_F(FakeYtdlpTest, MetadataScenarios) {
  struct Case {
    const char* url;
    std::uint32_t exit_code;
    const char* out;
  } cases[] = {
      {"https://youtu.be/notjson0001", 0, "this is not json\n"},
      {"https://youtu.be/array000001", 0, "[1,2,3]\n"},
      {"https://www.youtube.com/shorts/bare0000001", 0, "{}\n"},
      {"https://youtu.be/failVideo01", 1, ""},
      {"https://example.com/no-id-here", 1, ""},
  };
  for (const auto& c : cases) {
    const auto output = collect(metadata(c.url));
    EXPECT_EQ(output.exit_code, c.exit_code) << c.url;
    EXPECT_EQ(output.stdout_text, c.out) << c.url;
    // Runs that exit with a failure must print ERROR on stderr.
    if (c.exit_code != 0) {
      EXPECT_NE(output.stderr_text.find("ERROR"), std::string::npos) << c.url;
    }
  }
}

TEST_F(FakeYtdlpTest, AudioDownloadWritesInputFileAndProgress) {
  const std::string task = registry::TASKS().create_task();
  const auto args = download_args({"-f", "bestaudio/best", "-x"}, (dir_ / "input.%(ext)s").string(),
                                  "https://www.youtube.com/watch?v=okVideo0001");
  // With 70 passed here, the record's progress ends at exactly 70 below.
  const auto outcome =
      run(tools::run_ytdlp(task, tools::ToolCommand{test::fakes_dir() / "yt-dlp", args}, 70));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
  EXPECT_EQ(*outcome, 0u);
  const auto record = registry::TASKS().find_task(task);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->progress, 70);
  EXPECT_EQ(record->phase, "download");
  // Speed and total come from the fake's progress lines, read through the template.
  EXPECT_EQ(record->speed, "1.0MiB/s");
  EXPECT_EQ(record->total, "4.0 MB");
  const auto fetched = dir_ / "input.m4a";
  ASSERT_TRUE(std::filesystem::exists(fetched));
  // Probing shows the fake wrote real audio about 2 s long, under the output name with its
  // extension filled in.
  const auto duration = run(tools::probe_duration(FFMPEG, fetched));
  ASSERT_TRUE(duration);
  EXPECT_NEAR(*duration, 2.0, 0.1);

  // The run was logged with its arguments and working directory.
  std::ifstream log(log_);
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  // The first line of the log belongs to this run.
  const auto entry = nlohmann::json::parse(line);
  EXPECT_EQ(entry["args"], args);
  EXPECT_EQ(entry["argv"][0], (test::fakes_dir() / "yt-dlp").string());
  // No working directory is set, so the tool runs in the test process's own.
  EXPECT_EQ(entry["cwd"], std::filesystem::current_path().string());
}

TEST_F(FakeYtdlpTest, VideoDownloadWritesMp4) {
  const auto output = dir_ / "video.mp4";
  const auto args = download_args({"-f", "137+bestaudio/best", "--merge-output-format", "mp4"},
                                  output.string(), "https://youtu.be/okVideo0002");
  const auto outcome =
      run(tools::run_ytdlp(registry::TASKS().create_task(),
                           tools::ToolCommand{test::fakes_dir() / "yt-dlp", args}, 100));
  EXPECT_EQ(*outcome, 0u);
  const auto duration = run(tools::probe_duration(FFMPEG, output));
  ASSERT_TRUE(duration);
  EXPECT_NEAR(*duration, 2.0, 0.1);
}

TEST_F(FakeYtdlpTest, DownloadScenarios) {
  struct Case {
    const char* id;
    std::uint32_t exit_code;
    bool file;
  } cases[] = {
      {"failVideo01", 1, false},
      {"nofileVid01", 0, false},
      {"emptyVideo1", 0, true},
  };
  for (const auto& c : cases) {
    const auto output = dir_ / (std::string(c.id) + ".mp4");
    const auto args =
        download_args({"-f", "best"}, output.string(), std::string("https://youtu.be/") + c.id);
    const auto outcome =
        run(tools::run_ytdlp(registry::TASKS().create_task(),
                             tools::ToolCommand{test::fakes_dir() / "yt-dlp", args}, 100));
    // A nonzero exit still arrives as a value; only a failure to run at all is an error.
    ASSERT_TRUE(outcome.has_value()) << c.id;
    EXPECT_EQ(*outcome, c.exit_code) << c.id;
    EXPECT_EQ(std::filesystem::exists(output), c.file) << c.id;
    // For the empty scenario, the file must exist and hold zero bytes.
    if (c.file) {
      EXPECT_EQ(std::filesystem::file_size(output), 0u) << c.id;
    }
  }
}

TEST_F(FakeYtdlpTest, HangingDownloadIsCancelled) {
  const std::string task = registry::TASKS().create_task();
  const auto args = download_args({"-f", "bestaudio/best", "-x"}, (dir_ / "input.%(ext)s").string(),
                                  "https://youtu.be/hangVideo01");
  // start runs the runner without waiting and returns a future, so the test can cancel the run
  // while it is in progress.
  auto pending =
      start(tools::run_ytdlp(task, tools::ToolCommand{test::fakes_dir() / "yt-dlp", args}, 70));
  // Progress 7 is what the fake reports before it hangs, so the cancel arrives mid-download.
  ASSERT_TRUE(
      test::wait_until([&] { return registry::TASKS().find_task(task)->progress == 7; }, GIVE_UP));
  registry::CANCELLED_TASKS().request_cancel(task);
  // The fake would hang for an hour.
  ASSERT_EQ(pending.wait_for(SOON), std::future_status::ready);
  const auto outcome = pending.get();
  // A cancelled run is an error with the text "cancelled", not an exit code.
  ASSERT_TRUE(outcome.has_error());
  EXPECT_EQ(outcome.error().text, "cancelled");
}

TEST_F(FakeYtdlpTest, HangingMetadataTimesOut) {
  ::setenv("FAKE_YTDLP_HANG_SECONDS", "2", 1);
  const auto result = run(tools::run_with_timeout(metadata("https://youtu.be/hangVideo01"), 1s));
  ::unsetenv("FAKE_YTDLP_HANG_SECONDS");
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().text, "process timed out");
}

}  // namespace
}  // namespace korvella::tools
