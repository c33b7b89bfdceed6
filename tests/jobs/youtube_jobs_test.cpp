// POST /youtube/convert and /youtube/download-video with their jobs, against
// the fake yt-dlp and the real ffmpeg.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/http_types.hpp"
#include "jobs/media.hpp"
#include "jobs/youtube_audio_job.hpp"
#include "jobs/youtube_video_job.hpp"
#include "jobs/ytdlp_commands.hpp"
#include "registry/cancel_registry.hpp"
#include "registry/download_registry.hpp"
#include "registry/private_tmpdir.hpp"
#include "registry/task_registry.hpp"
#include "routes/routes.hpp"
#include "youtube/youtube_test_support.hpp"

namespace korvella::jobs {
namespace {

namespace fs = std::filesystem;
using namespace test;
using test::test_tmpdir;

// Fixed messages the jobs store as a task's error; the tests compare them byte for byte.
const std::string AUDIO_DOWNLOAD_FAILED =
    "Could not download audio from YouTube. The video may be unavailable or region-locked.";
const std::string VIDEO_DOWNLOAD_FAILED = "Could not download video. Try a different resolution.";
// Pattern of a lowercase version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a
// or b.
const std::string UUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// Work directories of either job left under the temp dir.
std::vector<fs::path> work_dirs() {
  std::vector<fs::path> out;
  // Only the top level of the temp dir is scanned; the ytaudio- and ytvideo- prefixes match the
  // work directories that the output templates checked below live in.
  for (const auto& entry : fs::directory_iterator(test_tmpdir())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("ytaudio-") || name.starts_with("ytvideo-")) out.push_back(entry.path());
  }
  return out;
}

class YoutubeJobs : public ::testing::Test {
 protected:
  // Every test must end with no job work directory left, so a job that fails or is cancelled still
  // has to remove its own.
  void TearDown() override { EXPECT_TRUE(work_dirs().empty()) << "a job left its work directory"; }

  // A request as the HTTP layer hands it over: every field of the route's
  // form at its default unless the test gives it.
  static http::Request form_request(
      const http::Route& route, const std::vector<std::pair<std::string, std::string>>& fields) {
    http::Request req;
    req.method = http::Method::Post;
    req.path = route.path;
    // Each form field is first set to its route default, and only then are the given fields
    // written over it, so a test names just the fields it changes.
    req.form.emplace();
    for (const auto& spec : route.form) req.form->texts[spec.name] = spec.default_text;
    for (const auto& [name, value] : fields) req.form->texts[name] = value;
    return req;
  }

  http::Reply post(const http::Route& route,
                   const std::vector<std::pair<std::string, std::string>>& fields) {
    http::Request req = form_request(route, fields);
    // The route handler runs directly on the test runtime, with no network in between.
    return call(runtime_, route, req);
  }

  // The task id of a 200 TaskStarted reply.
  std::string started(const http::Reply& reply) {
    EXPECT_EQ(reply.status, 200u) << body_of(reply);
    EXPECT_EQ(header_of(reply, "content-type"), "text/plain; charset=utf-8");
    // nlohmann::json::parse throws on a body that is not JSON; the object must hold exactly one
    // key, taskId, holding a UUID. A missing key yields an empty id, so later waits on it fail
    // instead of crashing.
    const auto json = nlohmann::json::parse(body_of(reply));
    EXPECT_EQ(json.size(), 1u);
    const std::string id = json.value("taskId", "");
    EXPECT_TRUE(std::regex_match(id, std::regex(UUID))) << id;
    return id;
  }

  std::string convert(const std::vector<std::pair<std::string, std::string>>& fields) {
    return started(post(routes::youtube_convert_route(state_), fields));
  }
  std::string download_video(const std::vector<std::pair<std::string, std::string>>& fields) {
    return started(post(routes::youtube_download_video_route(state_), fields));
  }

  registry::TaskRecord ended(const std::string& task_id) {
    // wait_for_end gives nullopt when the task does not end in time; the failure is recorded and
    // an empty record returned, so the caller's checks fail rather than crash.
    auto record = wait_for_end(task_id);
    if (!record) {
      ADD_FAILURE() << "task did not end";
      return {};
    }
    return *record;
  }

  // The staged file of a task that ended "done".
  fs::path staged(const registry::TaskRecord& record) {
    EXPECT_EQ(record.status, registry::TaskStatus::Done) << record.error.value_or("");
    EXPECT_EQ(record.progress, 100);
    EXPECT_FALSE(record.error);
    // Without a download id there is nothing to look up; the empty path makes the caller's file
    // checks fail.
    if (!record.download_id) return {};
    EXPECT_TRUE(std::regex_match(*record.download_id, std::regex(UUID)));
    // The staged path comes from the download registry by id; an unknown id also yields an empty
    // path.
    return registry::DOWNLOADS().get_download(*record.download_id).value_or(fs::path());
  }

  void expect_failed(const registry::TaskRecord& record, const std::string& message) {
    // A failed task has Error status, exactly the given message, and no download id, so no file
    // can be fetched for it.
    EXPECT_EQ(record.status, registry::TaskStatus::Error);
    EXPECT_EQ(record.error, message);
    EXPECT_FALSE(record.download_id);
  }

  // Waits until yt-dlp has reported progress for the task.
  void wait_for_download_progress(const std::string& task_id) {
    ASSERT_TRUE(wait_until(
        [&] {
          // The first record with a speed set marks the arrival of a progress line; GIVE_UP bounds
          // the wait.
          const auto record = registry::TASKS().find_task(task_id);
          return record && record->speed;
        },
        GIVE_UP))
        << "no progress line arrived";
  }

  // Cancels a task whose download hangs for HANG: it ends within SOON with
  // `message`, its cancellation cleared and its work directory gone.
  void expect_cancel_ends(const std::string& task_id, const std::string& message) {
    // Exactly one work directory exists while the hung download runs, so the empty check at the
    // end shows the cancel removed it.
    EXPECT_EQ(work_dirs().size(), 1u);
    registry::CANCELLED_TASKS().request_cancel(task_id);
    const auto record = wait_for_end(task_id, SOON);
    ASSERT_TRUE(record) << "not ended within " << SOON.count() << " s of the cancel";
    expect_failed(*record, message);
    // The cancel entry must be gone from the registry once the task has ended.
    EXPECT_FALSE(registry::CANCELLED_TASKS().is_cancelled(task_id));
    EXPECT_TRUE(work_dirs().empty());
  }

  // Each test gets its own runtime, service state and yt-dlp log file.
  Runtime runtime_{4};
  ServiceState state_ = fake_state();
  // log_.runs() gives one argument vector per yt-dlp run, read from this file.
  FakeYtdlpLog log_{test_tmpdir() / "ytdlp-log.jsonl"};
};

// The exact yt-dlp argument vector expected from the audio job: best audio with extraction, no
// playlist, a 30 s socket timeout, and a progress template whose PG: lines carry downloaded bytes,
// total bytes, speed and eta separated by |.
std::vector<std::string> audio_args(const std::string& output_template, const std::string& url) {
  return {
      "-f",
      "bestaudio/best",
      "-x",
      "--no-playlist",
      "--no-warnings",
      "--no-color",
      "--socket-timeout",
      "30",
      "--newline",
      "--progress-template",
      "download:PG:%(progress.downloaded_bytes)s|%(progress.total_bytes)s|%(progress._speed_str)s|%(progress.eta)s",
      "-o",
      output_template,
      url};
}

// The same frame for the video job, with the given selector and an mp4 merge in place of audio
// extraction.
std::vector<std::string> video_args(const std::string& selector, const std::string& output,
                                    const std::string& url) {
  return {
      "-f",
      selector,
      "--merge-output-format",
      "mp4",
      "--no-playlist",
      "--no-warnings",
      "--no-color",
      "--socket-timeout",
      "30",
      "--newline",
      "--progress-template",
      "download:PG:%(progress.downloaded_bytes)s|%(progress.total_bytes)s|%(progress._speed_str)s|%(progress.eta)s",
      "-o",
      output,
      url};
}

// The value after "-o" in a logged run.
std::string output_arg(const std::vector<std::string>& args) {
  // Stops one short of the end so args[i + 1] exists; returns an empty string when -o is absent or
  // comes last.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-o") return args[i + 1];
  return {};
}

// ---- the forms and their checks --------------------------------------------

TEST_F(YoutubeJobs, ConvertChecksInOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string detail;
  };
  const std::string good_url = "https://youtu.be/okAudio0001";
  // The rows fix the check order: format, then MP3 bitrate, then URL, and a row that breaks
  // several rules gets only the first message. The first row shows that the format field's default
  // is itself refused, and the wav row with bitrate abc reaching the URL check shows that the
  // bitrate is judged only for mp3.
  const std::vector<Case> cases = {
      {{{"url", good_url}}, "Unsupported output format."},
      {{{"url", good_url}, {"format", "mp 3"}}, "Unsupported output format."},
      {{{"url", good_url}, {"format", "mpeg"}}, "Unsupported output format."},
      // The format is judged first, the url last.
      {{{"url", "nonsense"}, {"format", "wave"}, {"bitrate", "1"}}, "Unsupported output format."},
      {{{"url", good_url}, {"format", "mp3"}, {"bitrate", "256"}}, "Unsupported MP3 bitrate."},
      {{{"url", good_url}, {"format", " MP3 "}, {"bitrate", " 192"}}, "Unsupported MP3 bitrate."},
      {{{"url", good_url}, {"format", "mp3"}, {"bitrate", ""}}, "Unsupported MP3 bitrate."},
      {{{"url", "nonsense"}, {"format", "mp3"}, {"bitrate", "320k"}}, "Unsupported MP3 bitrate."},
      {{{"format", "mp3"}}, "Please provide a valid YouTube video URL."},
      {{{"url", "youtu.be/okAudio0001"}, {"format", "wav"}, {"bitrate", "abc"}},
       "Please provide a valid YouTube video URL."},
  };
  for (const auto& c : cases) {
    const http::Reply reply = post(routes::youtube_convert_route(state_), c.fields);
    EXPECT_EQ(reply.status, 400u);
    // The body is compared with nlohmann's compact dump, so key order and spacing must match
    // exactly.
    EXPECT_EQ(body_of(reply), (nlohmann::json{{"detail", c.detail}}.dump()));
    EXPECT_EQ(header_of(reply, "content-type"), "text/plain; charset=utf-8");
  }
  // Nothing was started.
  std::this_thread::sleep_for(300ms);
  // The pause gives any wrongly started job time to run yt-dlp before the log is checked for
  // emptiness.
  EXPECT_TRUE(log_.runs().empty());
}

TEST_F(YoutubeJobs, DownloadVideoRefusesAnAddressWithoutId) {
  // The format id plays no part in the refusal: all nine pairs get the same detail, and no yt-dlp
  // run follows.
  for (const std::string format_id : {"best", "137", ""}) {
    for (const std::string url :
         {"", "https://example.com/watch?v=okVideo0001", "https://youtu.be/"}) {
      const http::Reply reply = post(routes::youtube_download_video_route(state_),
                                     {{"url", url}, {"format_id", format_id}});
      EXPECT_EQ(reply.status, 400u);
      EXPECT_EQ(body_of(reply), R"({"detail":"Invalid YouTube URL."})");
    }
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(log_.runs().empty());
}

// ---- the audio job ------------------------------------------------------------

TEST_F(YoutubeJobs, AudioJobFetchesConvertsAndStages) {
  // Spaces around the address and an extra t parameter must not change the video id that is taken
  // from it.
  const std::string url = " https://www.youtube.com/watch?v=okAudio0001&t=3 ";
  const std::string task = convert({{"url", url}, {"format", " MP3 "}, {"bitrate", "320"}});
  const registry::TaskRecord record = ended(task);
  const fs::path result = staged(record);
  // The staged name is youtube- plus the video id plus the requested format after trimming and
  // lowercasing.
  EXPECT_EQ(result.filename(), "youtube-okAudio0001.mp3");
  EXPECT_EQ(record.phase, "convert");  // FFmpeg reported its progress

  const auto streams = test::probe(result)["streams"];
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["codec_name"], "mp3");
  // ffprobe reports bit_rate as a string in bits per second, so 320 kbit/s reads "320000".
  EXPECT_EQ(streams[0]["bit_rate"], "320000");

  const auto runs = log_.runs();
  ASSERT_EQ(runs.size(), 1u);
  const std::string output_template = output_arg(runs[0]);
  // The template is input.%(ext)s inside a fresh ytaudio-<uuid> directory under the temp dir; the
  // dot and parentheses are escaped for the regex.
  EXPECT_TRUE(std::regex_match(output_template, std::regex(test_tmpdir().string() + "/ytaudio-" +
                                                           UUID + "/input\\.%\\(ext\\)s")))
      << output_template;
  // yt-dlp gets the watch address of the id, not the text as received.
  EXPECT_EQ(runs[0], audio_args(output_template, "https://www.youtube.com/watch?v=okAudio0001"));
  // The work directory named by the template is gone once the task has ended.
  EXPECT_FALSE(fs::exists(fs::path(output_template).parent_path()));
}

TEST_F(YoutubeJobs, AudioJobFormatsOtherThanMp3IgnoreTheBitrate) {
  struct Case {
    std::string format;
    std::string codec;
    std::string container;
  };
  // Every format here succeeds despite the bitrate abc; the m4a row expects ffprobe's combined
  // mov/mp4 demuxer name as the container.
  const std::vector<Case> cases = {
      {"wav", "pcm_s16le", "wav"},
      {"aac", "aac", "aac"},
      {"ogg", "vorbis", "ogg"},
      {"flac", "flac", "flac"},
      {"m4a", "aac", "mov,mp4,m4a,3gp,3g2,mj2"},
  };
  std::vector<std::string> tasks;
  // All five tasks start before any is awaited, so the jobs run side by side.
  for (const auto& c : cases)
    tasks.push_back(convert(
        {{"url", "https://youtu.be/okAudio0002"}, {"format", c.format}, {"bitrate", "abc"}}));
  std::vector<fs::path> results;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].format);
    // staged checks the Done state and returns the path; SCOPED_TRACE labels any failure with its
    // format.
    results.push_back(staged(ended(tasks[i])));
  }
  // Side by side: each ffprobe may take seconds to start on a busy machine.
  std::vector<std::future<nlohmann::json>> probes;
  for (const auto& result : results)
    probes.push_back(std::async(std::launch::async, [result] { return test::probe(result); }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].format);
    EXPECT_EQ(results[i].filename(), "youtube-okAudio0002." + cases[i].format);
    // get() blocks until that probe has finished, so results are read in case order whatever order
    // the probes end in.
    const auto info = probes[i].get();
    ASSERT_EQ(info["streams"].size(), 1u);
    EXPECT_EQ(info["streams"][0]["codec_name"], cases[i].codec);
    EXPECT_EQ(info["format"]["format_name"], cases[i].container);
  }
}

TEST_F(YoutubeJobs, AudioProgressOnlyGrows) {
  const std::string task = convert({{"url", "https://youtu.be/okAudio0003"}, {"format", "mp3"}});
  std::vector<registry::TaskRecord> seen;
  // Polls every 2 ms, keeping each snapshot until the task leaves Running or can no longer be
  // found.
  for (auto record = registry::TASKS().find_task(task); record;
       record = registry::TASKS().find_task(task)) {
    seen.push_back(*record);
    if (record->status != registry::TaskStatus::Running) break;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().status, registry::TaskStatus::Done);
  // Progress never goes down between consecutive snapshots.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].progress, seen[i - 1].progress);
  for (const auto& record : seen) {
    // yt-dlp's share is 0..70: no download reading goes above it.
    if (record.phase == "download" && record.progress > 70) {
      EXPECT_EQ(record.progress, 72);
    }
    if (record.phase == "download" && record.speed) {
      EXPECT_EQ(record.speed, "1.0MiB/s");
    }
  }
}

TEST_F(YoutubeJobs, AudioJobFailures) {
  struct Case {
    std::string id;
    std::string message;
  };
  // The video id picks the fake tool's outcome; each row pairs one with the message the job must
  // store.
  const std::vector<Case> cases = {
      {"failAudio01", AUDIO_DOWNLOAD_FAILED},
      {"nofileAudio", "Download finished but no audio file found."},
      // An empty fetched file cannot be converted.
      {"emptyAudio1", "Audio conversion failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    expect_failed(ended(convert({{"url", "https://youtu.be/" + c.id}, {"format", "mp3"}})),
                  c.message);
  }
  EXPECT_TRUE(work_dirs().empty());
}

TEST_F(YoutubeJobs, AudioToolThatCannotStart) {
  // A path that does not exist keeps yt-dlp from starting, and the job reports it with the
  // ordinary download message.
  state_.ytdlp_path = test_tmpdir() / "no-such-yt-dlp";
  expect_failed(ended(convert({{"url", "https://youtu.be/okAudio0004"}, {"format", "mp3"}})),
                AUDIO_DOWNLOAD_FAILED);
}

TEST_F(YoutubeJobs, AudioConversionThatCannotStart) {
  // Only ffmpeg is missing, so the download succeeds and the conversion cannot start.
  state_.ffmpeg_path = test_tmpdir() / "no-such-ffmpeg";
  const registry::TaskRecord record =
      ended(convert({{"url", "https://youtu.be/okAudio0005"}, {"format", "mp3"}}));
  expect_failed(record, "Audio conversion failed.");
  // The fetched file was found: 72, and no duration, so no more.
  EXPECT_EQ(record.progress, 72);
  EXPECT_EQ(record.phase, "download");
}

// The runner tests the cancellation at a pause of 200 ms without a line; the
// "hang" download is silent after its first line.
TEST_F(YoutubeJobs, CancelledAudioDownloadEndsWithTheDownloadMessage) {
  ::setenv("FAKE_YTDLP_HANG_SECONDS", std::to_string(HANG.count()).c_str(), 1);
  const std::string task = convert({{"url", "https://youtu.be/hangAudio01"}, {"format", "mp3"}});
  // Waits for the first progress line so that the cancel lands during the silent hang that follows
  // it.
  wait_for_download_progress(task);
  EXPECT_EQ(registry::TASKS().find_task(task).value().progress, 7);  // 10 % of 0..70
  expect_cancel_ends(task, AUDIO_DOWNLOAD_FAILED);
  ::unsetenv("FAKE_YTDLP_HANG_SECONDS");
}

TEST_F(YoutubeJobs, CancelBeforeTheDownloadStartsIsSeenAtOnce) {
  ::setenv("FAKE_YTDLP_HANG_SECONDS", std::to_string(HANG.count()).c_str(), 1);
  const std::string task = registry::TASKS().create_task();
  // The task is cancelled before its job has started, so the job has to notice the flag while the
  // download hangs; run_on is given SOON as its limit.
  registry::CANCELLED_TASKS().request_cancel(task);
  run_on(runtime_,
         run_youtube_audio_job(state_, task, "https://youtu.be/hangAudio02", "mp3", "192",
                               "hangAudio02"),
         SOON);
  const auto record = registry::TASKS().find_task(task);
  ASSERT_TRUE(record);
  // The early cancel ends with the ordinary download-failed message.
  expect_failed(*record, AUDIO_DOWNLOAD_FAILED);
  ::unsetenv("FAKE_YTDLP_HANG_SECONDS");
}

TEST_F(YoutubeJobs, TwoRequestsForOneVideoAreTwoTasks) {
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"url", "https://youtu.be/okAudio0006"}, {"format", "ogg"}};
  const std::string first = convert(fields);
  const std::string second = convert(fields);
  // Identical fields still give each request its own task id.
  EXPECT_NE(first, second);
  const registry::TaskRecord a = ended(first);
  const registry::TaskRecord b = ended(second);
  const fs::path file_a = staged(a);
  const fs::path file_b = staged(b);
  EXPECT_NE(a.download_id, b.download_id);
  EXPECT_NE(file_a, file_b);
  EXPECT_EQ(file_a.filename(), "youtube-okAudio0006.ogg");
  EXPECT_EQ(file_b.filename(), "youtube-okAudio0006.ogg");
  const auto runs = log_.runs();
  ASSERT_EQ(runs.size(), 2u);
  // Different output templates show that each run used its own work directory.
  EXPECT_NE(output_arg(runs[0]), output_arg(runs[1]));
}

TEST(FetchedInput, FirstNameStartingWithInputDot) {
  const fs::path dir = test_tmpdir() / "search";
  fs::create_directories(dir);
  // An empty directory yields nothing.
  EXPECT_EQ(find_fetched_input(dir), std::nullopt);
  // None of these counts: the match is case-sensitive and needs the exact prefix input. followed
  // by more, so a bare input, an underscore, a leading x or another stem are all passed over.
  for (const char* name : {"Input.m4a", "input", "xinput.m4a", "input_m4a", "converted.mp3"})
    test::write_whole(dir / name, "x");
  EXPECT_EQ(find_fetched_input(dir), std::nullopt);

  test::write_whole(dir / "input.webm", "x");
  EXPECT_EQ(find_fetched_input(dir), dir / "input.webm");
  // With two, the first in listing order.
  test::write_whole(dir / "input.m4a", "x");
  // The expected winner is taken from the same directory iteration, since that order is not
  // sorted.
  std::optional<fs::path> first;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("input.")) {
      first = entry.path();
      break;
    }
  }
  EXPECT_EQ(find_fetched_input(dir), first);
  // A directory that does not exist gives nullopt instead of throwing.
  EXPECT_EQ(find_fetched_input(dir / "missing"), std::nullopt);
  fs::remove_all(dir);
}

// ---- the video job ------------------------------------------------------------

TEST(VideoSelector, BestOrThePattern) {
  struct Case {
    std::string format_id;
    std::string selector;
  };
  // Only exactly best gets the fixed selector; any other id goes into the pattern as received,
  // with no trimming or case folding, and an empty id leaves empty segments such as //.
  const std::vector<Case> cases = {
      {"best", "best[ext=mp4]/bestvideo[ext=mp4]+bestaudio[ext=m4a]/best"},
      {"137", "137[ext=mp4]+bestaudio[ext=m4a]/137/best[ext=mp4]"},
      {"", "[ext=mp4]+bestaudio[ext=m4a]//best[ext=mp4]"},
      {"BEST", "BEST[ext=mp4]+bestaudio[ext=m4a]/BEST/best[ext=mp4]"},
      {" best", " best[ext=mp4]+bestaudio[ext=m4a]/ best/best[ext=mp4]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(video_format_selector(c.format_id), c.selector) << c.format_id;
}

TEST_F(YoutubeJobs, VideoJobDownloadsAndStagesTheFile) {
  // A shorts address on the mobile host still yields the id, and yt-dlp gets the watch address
  // built from it.
  const std::string url = "https://m.youtube.com/shorts/okVideo0001";
  const std::string task = download_video({{"url", url}});
  const registry::TaskRecord record = ended(task);
  const fs::path result = staged(record);
  EXPECT_EQ(result.filename(), "youtube-okVideo0001.mp4");
  // The video job has no conversion step, so the phase stays download.
  EXPECT_EQ(record.phase, "download");
  const auto info = test::probe(result);
  // The merged mp4 holds two streams, the first of them video.
  ASSERT_EQ(info["streams"].size(), 2u);
  EXPECT_EQ(info["streams"][0]["codec_type"], "video");

  const auto runs = log_.runs();
  ASSERT_EQ(runs.size(), 1u);
  const std::string output = output_arg(runs[0]);
  // The output is video-<id>.mp4 in a fresh ytvideo-<uuid> directory under the temp dir.
  EXPECT_TRUE(std::regex_match(
      output, std::regex(test_tmpdir().string() + "/ytvideo-" + UUID + "/video-okVideo0001\\.mp4")))
      << output;
  EXPECT_EQ(runs[0], video_args("best[ext=mp4]/bestvideo[ext=mp4]+bestaudio[ext=m4a]/best", output,
                                "https://www.youtube.com/watch?v=okVideo0001"));
}

TEST_F(YoutubeJobs, VideoFormatIdGoesIntoTheSelectorAsReceived) {
  for (const std::string format_id : {"137", "", " best"}) {
    // staged is called only for its checks that each of the three runs ends Done.
    staged(
        ended(download_video({{"url", "https://youtu.be/okVideo0002"}, {"format_id", format_id}})));
  }
  const auto runs = log_.runs();
  ASSERT_EQ(runs.size(), 3u);
  // Index 1 is the value after -f, the selector.
  EXPECT_EQ(runs[0][1], "137[ext=mp4]+bestaudio[ext=m4a]/137/best[ext=mp4]");
  EXPECT_EQ(runs[1][1], "[ext=mp4]+bestaudio[ext=m4a]//best[ext=mp4]");
  EXPECT_EQ(runs[2][1], " best[ext=mp4]+bestaudio[ext=m4a]/ best/best[ext=mp4]");
}

TEST_F(YoutubeJobs, VideoProgressAndCancellation) {
  ::setenv("FAKE_YTDLP_HANG_SECONDS", std::to_string(HANG.count()).c_str(), 1);
  const std::string task =
      download_video({{"url", "https://youtu.be/hangVideo01"}, {"format_id", "22"}});
  wait_for_download_progress(task);
  const auto running = registry::TASKS().find_task(task);
  ASSERT_TRUE(running);
  // The one line the fake writes is 10 % of 4 MiB.
  EXPECT_EQ(running->progress, 10);
  EXPECT_EQ(running->phase, "download");
  // MB here means 1024 × 1024 bytes: 4 MiB shows as 4.0 and a tenth of it as 0.4. Speed and eta
  // are kept as the tool wrote them.
  EXPECT_EQ(running->downloaded, "0.4 MB");
  EXPECT_EQ(running->total, "4.0 MB");
  EXPECT_EQ(running->speed, "1.0MiB/s");
  EXPECT_EQ(running->eta, "3");
  expect_cancel_ends(task, VIDEO_DOWNLOAD_FAILED);
  ::unsetenv("FAKE_YTDLP_HANG_SECONDS");

  // Failing before any progress line: the job's own 5 stays.
  const registry::TaskRecord failed =
      ended(download_video({{"url", "https://youtu.be/failVideo01"}}));
  expect_failed(failed, VIDEO_DOWNLOAD_FAILED);
  EXPECT_EQ(failed.progress, 5);
}

TEST_F(YoutubeJobs, VideoJobFailures) {
  // All three failing outcomes collapse into the one video message, unlike the audio job's three
  // separate messages.
  for (const std::string id : {"failVideo02", "nofileVideo", "emptyVideo1"}) {
    SCOPED_TRACE(id);
    expect_failed(ended(download_video({{"url", "https://youtu.be/" + id}})),
                  VIDEO_DOWNLOAD_FAILED);
  }
  // As with audio, a yt-dlp that cannot start is reported as a plain download failure.
  state_.ytdlp_path = test_tmpdir() / "no-such-yt-dlp";
  expect_failed(ended(download_video({{"url", "https://youtu.be/okVideo0003"}})),
                VIDEO_DOWNLOAD_FAILED);
}

// A tool that leaves a link to a file of the user's where its output belongs,
// or gives that file a second name there: the job fails at staging, and that
// file keeps its bytes, mode, place and single name.
TEST_F(YoutubeJobs, AVideoOutputThatIsALinkIsNotStaged) {
  const fs::path outside = test_tmpdir() / "users-video.mp4";
  test::write_whole(outside, "the user's own bytes");
  // The mode is set explicitly so that a chmod of the target by the job would show up in the
  // comparison below.
  const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                         fs::perms::others_read;
  fs::permissions(outside, mode);
  ::setenv("FAKE_YTDLP_LINK_TARGET", outside.c_str(), 1);
  for (const std::string id : {"linkVideo01", "hardlinkVid"}) {
    SCOPED_TRACE(id);
    const registry::TaskRecord record = ended(download_video({{"url", "https://youtu.be/" + id}}));
    expect_failed(record, std::string(VIDEO_STAGING_FAILED_MESSAGE));
    EXPECT_EQ(test::read_whole(outside), "the user's own bytes");
    EXPECT_EQ(fs::status(outside).permissions(), mode);
    // A count of 1 shows that no second name for the file survived in the work directory.
    EXPECT_EQ(fs::hard_link_count(outside), 1u);
  }
  ::unsetenv("FAKE_YTDLP_LINK_TARGET");
  fs::remove(outside);
}

TEST_F(YoutubeJobs, TwoVideoRequestsForOneVideoAreTwoDownloads) {
  const std::string first = download_video({{"url", "https://youtu.be/okVideo0004"}});
  const std::string second = download_video({{"url", "https://youtu.be/okVideo0004"}});
  EXPECT_NE(first, second);
  const registry::TaskRecord a = ended(first);
  const registry::TaskRecord b = ended(second);
  EXPECT_NE(staged(a), staged(b));
  EXPECT_NE(a.download_id, b.download_id);
}

// ---- directories that cannot be made -----------------------------------------

// Points TMPDIR at something else for one test.
class TmpdirOverride {
 public:
  // setenv copies the string; the destructor restores the suite's temp dir, not whatever value
  // TMPDIR held before.
  explicit TmpdirOverride(const fs::path& value) { ::setenv("TMPDIR", value.c_str(), 1); }
  ~TmpdirOverride() { ::setenv("TMPDIR", test_tmpdir().c_str(), 1); }
};

TEST_F(YoutubeJobs, WorkDirectoryThatCannotBeMade) {
  const fs::path not_a_dir = test_tmpdir() / "plain-file";
  test::write_whole(not_a_dir, "x");
  {
    // A regular file as TMPDIR makes creating the work directory under it fail.
    TmpdirOverride tmpdir(not_a_dir);
    const std::string audio = registry::TASKS().create_task();
    // The jobs are run directly rather than through the routes, so the failure comes from the job
    // itself.
    run_on(runtime_, run_youtube_audio_job(state_, audio, "https://youtu.be/okAudio0007", "mp3",
                                           "192", "okAudio0007"));
    expect_failed(registry::TASKS().find_task(audio).value(), "Failed to create temp dir.");
    const std::string video = registry::TASKS().create_task();
    run_on(runtime_, run_youtube_video_job(state_, video, "https://youtu.be/okVideo0005", "best",
                                           "okVideo0005"));
    const registry::TaskRecord record = registry::TASKS().find_task(video).value();
    expect_failed(record, "Failed to create temp dir.");
    // Unlike the 5 a failed download leaves behind, progress is still 0, so this failure comes
    // before the job's first progress update.
    EXPECT_EQ(record.progress, 0);
  }
  // yt-dlp was never started for either job.
  EXPECT_TRUE(log_.runs().empty());
  fs::remove(not_a_dir);
}

// Something else where the staging root belongs (another user can make it
// first in a shared /tmp): both jobs stage into a private stand-in beside it.
// (Staging that fails for good, the disk being full, is a reliability test.)
TEST_F(YoutubeJobs, AStagingRootInTheWayGivesWayToAStandIn) {
  const fs::path root = registry::staging_root();
  fs::remove_all(root);
  // A regular file where the staging root belongs keeps it from being used as a directory.
  test::write_whole(root, "x");
  const std::string audio = convert({{"url", "https://youtu.be/okAudio0008"}, {"format", "wav"}});
  const std::string video = download_video({{"url", "https://youtu.be/okVideo0006"}});
  const registry::TaskRecord audio_end = ended(audio), video_end = ended(video);
  ASSERT_EQ(audio_end.status, registry::TaskStatus::Done) << audio_end.error.value_or("");
  ASSERT_EQ(video_end.status, registry::TaskStatus::Done) << video_end.error.value_or("");
  const fs::path audio_file = staged(audio_end), video_file = staged(video_end);
  EXPECT_EQ(audio_file.filename(), "youtube-okAudio0008.wav");
  EXPECT_EQ(video_file.filename(), "youtube-okVideo0006.mp4");
  const fs::path stand_in = audio_file.parent_path().parent_path();
  EXPECT_EQ(video_file.parent_path().parent_path(), stand_in);
  EXPECT_EQ(stand_in.parent_path(), root.parent_path());
  EXPECT_TRUE(stand_in.filename().string().starts_with("korvella-downloads-")) << stand_in;
  // The file in the way is left untouched.
  EXPECT_EQ(test::read_whole(root), "x");
  fs::remove(root);
}

}  // namespace
}  // namespace korvella::jobs
