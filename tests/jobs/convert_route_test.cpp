// POST /convert's handler and its job, run on a real runtime with the real
// ffmpeg: the form checks, the six formats, progress, failures, that
// nothing of a request or a job stays behind in the temp dir, and that an
// upload is read as one media file, never as a list of other files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jobs/convert_command.hpp"
#include "jobs/convert_job.hpp"
#include "jobs/media.hpp"
#include "registry/download_registry.hpp"
#include "registry/task_registry.hpp"
#include "routes/routes.hpp"
#include "runtime.hpp"
#include "tools/tool_output_parsing.hpp"

namespace korvella::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::make_media;
using test::probe;

// The task's messages as the page shows them.
const std::string CONVERSION_FAILED =
    "Conversion failed. Please upload a supported audio or video file containing an audio track.";
const std::string WRITE_UPLOAD_FAILED = "Failed to write upload.";
const std::string TEMP_DIR_FAILED = "Failed to create temp dir.";

// Everything this process's tests make lives under one private root, with
// the service's temp dir (TMPDIR) inside it.
struct Root {
  fs::path dir, tmp, media, bin;
  Root() {
    std::string pattern = (fs::temp_directory_path() / "convert-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    dir = pattern;
    tmp = dir / "tmp";
    media = dir / "media";
    bin = dir / "bin";
    for (const auto& d : {tmp, media, bin}) fs::create_directories(d);
  }
};

Root& root() {
  static Root r;
  return r;
}

// Inputs made once per process.
fs::path media(const std::string& name) {
  static std::map<std::string, std::string> recipes = {
      {"tone.wav",
       "-f lavfi -i sine=frequency=440:duration=1:sample_rate=44100 -ac 2 -c:a pcm_s16le"},
      {"tone2s.wav", "-f lavfi -i sine=frequency=440:duration=2:sample_rate=44100 -c:a pcm_s16le"},
      // Video with two audio tracks told apart by rate and channels.
      {"two_tracks.mkv",
       "-f lavfi -i testsrc=duration=1:size=160x120:rate=10 -f lavfi -i sine=frequency=440:duration=1:sample_rate=48000 "
       "-f lavfi -i sine=frequency=880:duration=1:sample_rate=22050 -map 0 -map 1 -map 2:a -ac:a:1 2 "
       "-c:v mpeg4 -c:a flac"},
      {"silent_video.mp4", "-f lavfi -i testsrc=duration=1:size=160x120:rate=10 -c:v mpeg4"},
  };
  const fs::path path = root().media / name;
  if (!fs::exists(path)) {
    if (name == "text.txt") {
      test::write_whole(path, "not a media file\n");
    } else {
      make_media(path, recipes.at(name));
    }
  }
  return path;
}

// An ffmpeg that behaves like the real one, slower: a short pause before the
// duration probe, and the conversion read at native speed (-re), so that a
// poller sees each stage and FFmpeg reports progress while it runs.
fs::path slow_ffmpeg() {
  return test::write_script(
      root().bin / "slow-ffmpeg",
      "case \" $* \" in *\" -progress \"*) exec /usr/bin/ffmpeg -re \"$@\";; esac\n"
      "sleep 0.3\nexec /usr/bin/ffmpeg \"$@\"\n");
}

// An ffmpeg whose conversion succeeds without writing anything.
fs::path empty_output_ffmpeg() {
  return test::write_script(
      root().bin / "empty-ffmpeg",
      "case \" $* \" in *\" -progress \"*) for last; do :; done; : > \"$last\"; exit 0;; esac\n"
      "exec /usr/bin/ffmpeg \"$@\"\n");
}

struct Upload {
  Upload(std::string b, bool c = true, std::optional<std::uint64_t> s = std::nullopt)
      : bytes(std::move(b)), complete(c), size(s) {}
  std::string bytes;
  bool complete;
  std::optional<std::uint64_t> size;  // when it differs from the bytes
};

struct FormInput {
  std::optional<std::string> format;   // nullopt: no such field
  std::optional<std::string> bitrate;  // nullopt: no such field
  std::optional<Upload> file;          // nullopt: no such field
};

// The form as the HTTP layer hands it over: defaults for absent text fields,
// the upload in a spool file of the temp dir.
forms::Form make_form(const FormInput& in, const fs::path& spool_dir) {
  static int counter = 0;
  forms::Form form;
  form.texts["format"] = in.format.value_or("");
  form.texts["bitrate"] = in.bitrate.value_or("192");
  if (in.file) {
    const fs::path path = spool_dir / ("korvella-upload-test" + std::to_string(++counter));
    test::write_whole(path, in.file->bytes);
    form.files.emplace(
        "file",
        forms::SpooledFile(path, in.file->size.value_or(in.file->bytes.size()), in.file->complete));
  }
  return form;
}

struct Started {
  unsigned status = 0;
  nlohmann::json body;
  std::string task_id;
  std::optional<registry::TaskRecord> at_reply;  // the task as the reply went out
};

class ConvertRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_temp_dir(root().tmp);
    runtime_ = std::make_unique<Runtime>(1);
  }
  void TearDown() override {
    runtime_.reset();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root().tmp, ec)) fs::remove_all(e.path(), ec);
  }

  static void use_temp_dir(const fs::path& dir) { ::setenv("TMPDIR", dir.c_str(), 1); }

  // Runs the handler on a context of the test's own while the runtime's
  // (first) worker is held, so that the task is seen as the reply leaves it,
  // before the job, queued on the runtime, can take its first step.
  Started post(const FormInput& in, fs::path ffmpeg = test::FFMPEG,
               fs::path spool_dir = root().tmp) {
    const ServiceState state{"/nonexistent/yt-dlp", std::move(ffmpeg)};
    const http::Route route = routes::convert_route(state);
    EXPECT_EQ(route.path, "/convert");
    EXPECT_EQ(route.method, http::Method::Post);
    EXPECT_EQ(route.body, http::BodyPolicy::Form);

    std::promise<void> gate;
    boost::asio::post(runtime_->next_context(),
                      [held = gate.get_future().share()] { held.wait(); });

    // The request outlives the handler and goes when post() returns, as the
    // HTTP layer drops it after the reply.
    http::Request request;
    request.method = http::Method::Post;
    request.path = "/convert";
    request.form = make_form(in, spool_dir);
    Started s;
    boost::asio::io_context handler_context;
    boost::asio::co_spawn(
        handler_context, route.handler(request), [&s](std::exception_ptr error, http::Reply reply) {
          if (error) return;
          s.status = reply.status;
          s.body = nlohmann::json::parse(std::get<std::string>(reply.body), nullptr, false);
          if (s.body.contains("taskId")) {
            s.task_id = s.body["taskId"].get<std::string>();
            s.at_reply = registry::TASKS().find_task(s.task_id);
          }
        });
    handler_context.run();
    gate.set_value();
    return s;
  }

  // Polls the task until it ends; `seen` gets every distinct state on the way.
  static registry::TaskRecord wait_for_end(const std::string& task_id,
                                           std::vector<registry::TaskRecord>* seen = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::optional<registry::TaskRecord> last;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<registry::TaskRecord> now = registry::TASKS().find_task(task_id);
      if (!now) {
        ADD_FAILURE() << "task vanished";
        return {};
      }
      if (seen && (!last || now->progress != last->progress || now->phase != last->phase ||
                   now->eta != last->eta || now->status != last->status))
        seen->push_back(*now);
      last = now;
      if (now->status != registry::TaskStatus::Running) return *now;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "task did not end";
    return *last;
  }

  // What a request or job may leave in the temp dir: only the staging root.
  static std::vector<std::string> leftovers(const fs::path& dir = root().tmp) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename() != "korvella-downloads") out.push_back(e.path().filename().string());
    return out;
  }

  static Upload upload_of(const fs::path& p) { return {test::read_whole(p)}; }

  std::unique_ptr<Runtime> runtime_;
};

using Strings = std::vector<std::string>;

TEST_F(ConvertRouteTest, FormChecks) {
  const std::string bitrate_message = "Unsupported MP3 bitrate. Choose 128, 192, or 320 kbps.";
  struct Case {
    const char* label;
    FormInput form;
    unsigned status;
    std::string detail;  // for 400
  };
  const Upload bytes{"x"};
  const std::vector<Case> cases = {
      {"no format field", {std::nullopt, std::nullopt, bytes}, 400, "Unsupported output format."},
      {"refused format and no upload",
       {"mpeg", std::nullopt, std::nullopt},
       400,
       "Unsupported output format."},
      {"format with an inner blank", {"mp 3", "192", bytes}, 400, "Unsupported output format."},
      {"bitrate is not trimmed", {"mp3", " 320", bytes}, 400, bitrate_message},
      {"bitrate 256", {"mp3", "256", bytes}, 400, bitrate_message},
      {"empty bitrate field does not fall back", {"mp3", "", bytes}, 400, bitrate_message},
      {"mp3 without an upload",
       {"mp3", std::nullopt, std::nullopt},
       400,
       "The uploaded file is empty."},
      {"upload of zero bytes",
       {"flac", std::nullopt, Upload{""}},
       400,
       "The uploaded file is empty."},
      {"capitals and blanks, default bitrate", {" MP3 ", std::nullopt, bytes}, 200, ""},
      {"bitrate plays no part for wav", {"wav", "999", bytes}, 200, ""},
  };
  for (const auto& c : cases) {
    const Started s = post(c.form);
    EXPECT_EQ(s.status, c.status) << c.label;
    if (c.status == 400) {
      EXPECT_EQ(s.body, nlohmann::json({{"detail", c.detail}})) << c.label;
      // The request's spool file went with the request.
      EXPECT_EQ(leftovers(), Strings{}) << c.label;
    } else {
      ASSERT_EQ(s.task_id.size(), 36u) << c.label;
      EXPECT_EQ(s.body, nlohmann::json({{"taskId", s.task_id}})) << c.label;
      // The one byte "x" is no media: the job fails, and cleans up first.
      EXPECT_EQ(wait_for_end(s.task_id).error, CONVERSION_FAILED) << c.label;
      EXPECT_EQ(leftovers(), Strings{}) << c.label;
    }
  }
}

TEST_F(ConvertRouteTest, EveryFormatConverts) {
  struct Case {
    std::optional<std::string> format, bitrate;
    std::string ext, codec, container;
    long bit_rate;  // 0: not checked
  };
  const std::vector<Case> cases = {
      {"mp3", "128", "mp3", "mp3", "mp3", 128000},
      {" MP3 ", std::nullopt, "mp3", "mp3", "mp3", 192000},
      {"mp3", "320", "mp3", "mp3", "mp3", 320000},
      {"wav", "999", "wav", "pcm_s16le", "wav", 0},
      {"M4A", "192", "m4a", "aac", "mov,mp4,m4a,3gp,3g2,mj2", 0},
      {"aac", "192", "aac", "aac", "aac", 0},  // raw ADTS stream
      {"ogg", "192", "ogg", "vorbis", "ogg", 0},
      {"flac", "192", "flac", "flac", "flac", 0},
  };
  for (const auto& c : cases) {
    const Started s = post({c.format, c.bitrate, upload_of(media("tone.wav"))});
    ASSERT_EQ(s.status, 200u) << c.ext;
    const registry::TaskRecord end = wait_for_end(s.task_id);
    ASSERT_EQ(end.status, registry::TaskStatus::Done) << c.ext << ": " << end.error.value_or("");
    EXPECT_EQ(end.progress, 100);
    EXPECT_EQ(end.phase, "convert");
    ASSERT_TRUE(end.download_id);
    const auto staged = registry::DOWNLOADS().get_download(*end.download_id);
    ASSERT_TRUE(staged) << c.ext;
    EXPECT_EQ(staged->filename(), "converted." + c.ext);

    const nlohmann::json info = probe(*staged);
    ASSERT_EQ(info["streams"].size(), 1u) << c.ext << info.dump();
    EXPECT_EQ(info["streams"][0]["codec_type"], "audio") << c.ext;
    EXPECT_EQ(info["streams"][0]["codec_name"], c.codec) << c.ext;
    EXPECT_EQ(info["format"]["format_name"], c.container) << c.ext;
    if (c.bit_rate) {
      EXPECT_EQ(info["streams"][0]["bit_rate"], std::to_string(c.bit_rate)) << c.ext;
    }
    EXPECT_EQ(leftovers(), Strings{}) << c.ext;
  }
}

TEST_F(ConvertRouteTest, VideoGivesItsFirstAudioTrackOnly) {
  const Started s = post({"flac", std::nullopt, upload_of(media("two_tracks.mkv"))});
  ASSERT_EQ(s.status, 200u);
  const registry::TaskRecord end = wait_for_end(s.task_id);
  ASSERT_EQ(end.status, registry::TaskStatus::Done) << end.error.value_or("");
  const nlohmann::json info = probe(*registry::DOWNLOADS().get_download(*end.download_id));
  ASSERT_EQ(info["streams"].size(), 1u) << info.dump();
  EXPECT_EQ(info["streams"][0]["codec_type"], "audio");
  EXPECT_EQ(info["streams"][0]["sample_rate"], "48000");
  EXPECT_EQ(info["streams"][0]["channels"], 1);
}

TEST_F(ConvertRouteTest, InputWithoutAudioFails) {
  for (const char* name : {"silent_video.mp4", "text.txt"}) {
    const Started s = post({"mp3", "192", upload_of(media(name))});
    ASSERT_EQ(s.status, 200u);
    const registry::TaskRecord end = wait_for_end(s.task_id);
    EXPECT_EQ(end.status, registry::TaskStatus::Error) << name;
    EXPECT_EQ(end.error, CONVERSION_FAILED) << name;
    EXPECT_EQ(end.progress, 5) << name;
    EXPECT_EQ(end.phase, "convert") << name;
    EXPECT_FALSE(end.download_id) << name;
    EXPECT_EQ(leftovers(), Strings{}) << name;
  }
}

TEST_F(ConvertRouteTest, ProgressRisesWithTimeLeft) {
  const Started s = post({"ogg", std::nullopt, upload_of(media("tone2s.wav"))}, slow_ffmpeg());
  ASSERT_EQ(s.status, 200u);
  ASSERT_TRUE(s.at_reply);
  EXPECT_EQ(s.at_reply->status, registry::TaskStatus::Running);
  EXPECT_EQ(s.at_reply->phase, "download");
  EXPECT_EQ(s.at_reply->progress, 0);

  std::vector<registry::TaskRecord> seen;
  const registry::TaskRecord end = wait_for_end(s.task_id, &seen);
  ASSERT_EQ(end.status, registry::TaskStatus::Done) << end.error.value_or("");

  // 5 with the stage cleared while the input is probed, then FFmpeg's
  // reports between 5 and 100 with the seconds left, then 100. The progress
  // and the stage are two updates: a poll may see 5 before the stage.
  ASSERT_GE(seen.size(), 3u);
  const auto five = std::find_if(seen.rbegin(), seen.rend(),
                                 [](const registry::TaskRecord& r) { return r.progress == 5; });
  ASSERT_NE(five, seen.rend());
  EXPECT_EQ(five->phase, "convert");
  EXPECT_FALSE(five->eta || five->speed || five->downloaded || five->total);
  int reports = 0;
  int with_time_left = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (i > 0) {
      EXPECT_GE(seen[i].progress, seen[i - 1].progress);
    }
    if (seen[i].progress > 5 && seen[i].progress < 100 &&
        seen[i].status == registry::TaskStatus::Running) {
      ++reports;
      // No time left until the conversion's pace is known.
      if (seen[i].eta) {
        ++with_time_left;
        EXPECT_LE(std::stoi(*seen[i].eta), 2);
      }
    }
  }
  EXPECT_GE(reports, 2);
  EXPECT_GE(with_time_left, 1);
  EXPECT_EQ(seen.back().progress, 100);
}

TEST_F(ConvertRouteTest, TwoUploadsAtOnce) {
  runtime_ = std::make_unique<Runtime>(4);
  const Started a = post({"ogg", std::nullopt, upload_of(media("tone.wav"))});
  const Started b = post({"ogg", std::nullopt, upload_of(media("tone2s.wav"))});
  ASSERT_EQ(a.status, 200u);
  ASSERT_EQ(b.status, 200u);
  EXPECT_NE(a.task_id, b.task_id);
  const registry::TaskRecord ea = wait_for_end(a.task_id), eb = wait_for_end(b.task_id);
  ASSERT_EQ(ea.status, registry::TaskStatus::Done);
  ASSERT_EQ(eb.status, registry::TaskStatus::Done);
  ASSERT_NE(*ea.download_id, *eb.download_id);
  const fs::path pa = *registry::DOWNLOADS().get_download(*ea.download_id),
                 pb = *registry::DOWNLOADS().get_download(*eb.download_id);
  EXPECT_EQ(pa.filename(), "converted.ogg");
  EXPECT_EQ(pb.filename(), "converted.ogg");
  EXPECT_NE(pa.parent_path(), pb.parent_path());
  EXPECT_NEAR(std::stod(probe(pa)["format"]["duration"].get<std::string>()), 1.0, 0.1);
  EXPECT_NEAR(std::stod(probe(pb)["format"]["duration"].get<std::string>()), 2.0, 0.1);
  EXPECT_EQ(leftovers(), Strings{});
}

TEST_F(ConvertRouteTest, JobFailuresLeaveNothing) {
  const fs::path blocker = root().dir / "a-file";
  test::write_whole(blocker, "x");
  struct Case {
    const char* label;
    std::string expected_error;
    std::optional<int> progress;  // nullopt: whatever FFmpeg reached
    std::string phase;
  };
  auto run = [&](const Case& c, const FormInput& form, fs::path ffmpeg, const fs::path& spool_dir) {
    const Started s = post(form, std::move(ffmpeg), spool_dir);
    ASSERT_EQ(s.status, 200u) << c.label;
    const registry::TaskRecord end = wait_for_end(s.task_id);
    EXPECT_EQ(end.status, registry::TaskStatus::Error) << c.label;
    EXPECT_EQ(end.error, c.expected_error) << c.label;
    if (c.progress) {
      EXPECT_EQ(end.progress, *c.progress) << c.label;
    }
    EXPECT_EQ(end.phase, c.phase) << c.label;
    EXPECT_EQ(leftovers(spool_dir), Strings{}) << c.label;
    EXPECT_EQ(leftovers(), Strings{}) << c.label;
  };
  const Upload tone = upload_of(media("tone.wav"));

  run({"upload not completely spooled", WRITE_UPLOAD_FAILED, 0, "download"},
      {"wav", std::nullopt, Upload{tone.bytes.substr(0, 100), false, tone.bytes.size()}},
      test::FFMPEG, root().tmp);
  run({"ffmpeg missing", CONVERSION_FAILED, 5, "convert"}, {"wav", std::nullopt, tone},
      root().bin / "no-such-ffmpeg", root().tmp);
  run({"exit 0 with an empty output", CONVERSION_FAILED, 5, "convert"}, {"wav", std::nullopt, tone},
      empty_output_ffmpeg(), root().tmp);

  // The temp dir cannot hold a working directory; the upload was spooled
  // elsewhere before.
  const fs::path spool = root().dir / "spool";
  fs::create_directories(spool);
  use_temp_dir(blocker / "sub");
  run({"temp dir unusable", TEMP_DIR_FAILED, 0, "download"}, {"wav", std::nullopt, tone},
      test::FFMPEG, spool);
  use_temp_dir(root().tmp);
}

// ---- the upload is the only input --------------------------------------------

// The exit status of a prepared command, its output streams dropped.
int exit_status(const tools::ToolCommand& command) {
  std::string line = test::shell_quote(command.program.string());
  for (const auto& arg : command.args) line += " " + test::shell_quote(arg);
  const int status = std::system((line + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MediaInputFormats, EveryNameIsADemuxerOfThisFfmpeg) {
  // A name FFmpeg does not know would silently refuse that format.
  std::set<std::string> demuxers;
  std::istringstream listing(
      test::command_output(std::string(test::FFMPEG) + " -hide_banner -demuxers"));
  for (std::string line; std::getline(listing, line);) {
    std::istringstream fields(line);
    std::string flags, names;
    if (!(fields >> flags >> names) || flags.find('D') == std::string::npos) continue;
    std::istringstream each(names);
    for (std::string name; std::getline(each, name, ',');) demuxers.insert(name);
  }
  ASSERT_TRUE(demuxers.count("wav")) << "no demuxer listing";
  std::istringstream list{std::string(tools::MEDIA_INPUT_FORMATS)};
  for (std::string name; std::getline(list, name, ',');) EXPECT_TRUE(demuxers.count(name)) << name;
}

TEST_F(ConvertRouteTest, EveryRealContainerConverts) {
  runtime_ = std::make_unique<Runtime>(4);
  // The sources of one FFmpeg run that writes every input: starting FFmpeg
  // costs more than these tiny files do. DV, MXF and GXF take video of the
  // broadcast rates only, DV and GXF of the PAL size too.
  const std::string sources = "-f lavfi -i sine=frequency=440:duration=0.4 "
                              "-f lavfi -i testsrc=duration=0.4:size=64x48:rate=10 "
                              "-f lavfi -i testsrc=duration=0.4:size=64x48:rate=25 "
                              "-f lavfi -i testsrc=duration=0.4:size=720x576:rate=25";
  const std::string tone = "-map 0:a ";
  const std::string picture = "-map 1:v -map 0:a ";
  const std::string picture25 = "-map 2:v -map 0:a ";
  const std::string pal = "-map 3:v -map 0:a ";
  // What the duration probe reads: the duration, nothing (no header states
  // one), or FFmpeg's guess from the bit rate.
  enum class Probed { Duration, Nothing, Guess };
  struct Case {
    std::string name, recipe;
    Probed probed = Probed::Duration;
    double result_seconds = 0.4;
  };
  // One muxer per demuxer and codec; variants of a container that its
  // demuxer reads alike (3gp, f4v, ismv and psp of mov; vob, dvd and svcd
  // of mpeg; ogv; avm2; mxf_opatom) add nothing.
  const std::vector<Case> cases = {
      {"mp3", tone + "-c:a libmp3lame -f mp3"},
      {"wav", tone + "-c:a pcm_s16le -f wav"},
      {"flac", tone + "-c:a flac -f flac"},
      {"ogg-vorbis", tone + "-c:a libvorbis -f ogg"},
      {"ogg-opus", tone + "-c:a libopus -f opus"},
      {"ogg-flac", tone + "-c:a flac -f oga"},
      {"ogg-speex", tone + "-c:a libspeex -f spx"},
      {"m4a", tone + "-c:a aac -f ipod"},
      {"mp4", picture + "-c:v mpeg4 -c:a aac -f mp4"},
      {"mov", picture + "-c:v mpeg4 -c:a pcm_s16le -f mov"},
      {"mkv", picture + "-c:v mpeg4 -c:a flac -f matroska"},
      {"webm", tone + "-c:a libopus -f webm"},
      {"aac-adts", tone + "-c:a aac -f adts"},
      {"aac-latm", tone + "-c:a aac -f latm", Probed::Nothing},
      {"aiff", tone + "-c:a pcm_s16be -f aiff"},
      {"wma", tone + "-c:a wmav2 -f asf"},
      {"avi", picture + "-c:v mpeg4 -c:a libmp3lame -f avi"},
      {"amv", picture + "-ar 22050 -ac 1 -block_size 2205 -f amv", Probed::Nothing},
      {"flv", picture + "-c:v flv -c:a libmp3lame -f flv"},
      {"mpeg-ts", picture + "-c:v mpeg2video -c:a mp2 -f mpegts"},
      {"mpeg-ps", tone + "-c:a mp2 -f mpeg"},
      {"mp2", tone + "-c:a mp2 -f mp2"},
      {"ac3", tone + "-c:a ac3 -f ac3"},
      {"eac3", tone + "-c:a eac3 -f eac3"},
      {"dts", tone + "-ar 48000 -ac 2 -strict -2 -c:a dca -f dts"},
      {"dv", pal + "-pix_fmt yuv420p -ar 48000 -ac 2 -c:a pcm_s16le -f dv"},
      {"mxf", picture25 + "-c:v mpeg2video -ar 48000 -c:a pcm_s16le -f mxf"},
      // GXF pads its audio to whole packets of 64 KiB: 0.68 s of this one.
      {"gxf", pal + "-ar 48000 -c:v mpeg2video -c:a pcm_s16le -f gxf", Probed::Duration,
       65536 / 96000.0},
      {"voc", tone + "-c:a pcm_u8 -f voc"},
      {"adx", tone + "-c:a adpcm_adx -f adx"},
      {"alp", tone + "-ar 22050 -c:a adpcm_ima_alp -f alp"},
      {"apm", tone + "-c:a adpcm_ima_apm -f apm"},
      {"argo-asf", tone + "-c:a adpcm_argo -f argo_asf"},
      {"ast", tone + "-c:a pcm_s16be_planar -f ast"},
      {"au", tone + "-c:a pcm_s16be -f au"},
      {"caf", tone + "-c:a pcm_s16be -f caf"},
      {"codec2", tone + "-ar 8000 -c:a libcodec2 -f codec2"},
      {"film-cpk", picture + "-c:v cinepak -c:a pcm_s16be_planar -f film_cpk"},
      {"ircam", tone + "-c:a pcm_s16le -f ircam"},
      {"kvag", tone + "-c:a adpcm_ima_ssi -f kvag"},
      {"mmf", tone + "-ar 8000 -c:a adpcm_yamaha -f mmf"},
      {"nut", tone + "-c:a libvorbis -f nut"},
      {"rm", tone + "-c:a ac3 -f rm"},
      {"smjpeg", tone + "-c:a pcm_s16le -f smjpeg"},
      {"sox", tone + "-c:a pcm_s32le -f sox"},
      {"spdif", tone + "-ar 48000 -c:a ac3 -f spdif", Probed::Guess},
      {"swf", tone + "-c:a libmp3lame -f swf"},
      {"tta", tone + "-c:a tta -f tta"},
      {"w64", tone + "-c:a pcm_s16le -f w64"},
      {"wsaud", tone + "-c:a adpcm_ima_ws -f wsaud"},
      {"wtv", tone + "-c:a ac3 -f wtv"},
      {"wavpack", tone + "-c:a wavpack -f wv"},
  };
  std::vector<std::pair<std::string, fs::path>> outputs;
  for (const auto& c : cases) outputs.emplace_back(c.recipe, root().media / ("real-" + c.name));
  test::make_media_set(sources, outputs);
  // FFmpeg takes a while to start: the inputs are probed, and the results
  // read, side by side.
  std::vector<std::future<std::optional<double>>> durations;
  for (const auto& [recipe, path] : outputs)
    durations.push_back(boost::asio::co_spawn(runtime_->next_executor(),
                                              tools::probe_duration(test::FFMPEG, path),
                                              boost::asio::use_future));
  std::vector<Started> started;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::optional<double> duration = durations[i].get();
    // The probe reads each of them too: the conversion's progress needs it.
    ASSERT_EQ(duration.has_value(), cases[i].probed != Probed::Nothing) << cases[i].name;
    if (cases[i].probed == Probed::Duration) {
      EXPECT_NEAR(*duration, 0.4, 0.15) << cases[i].name;
    }
    started.push_back(post({"flac", std::nullopt, upload_of(outputs[i].second)}));
  }

  std::vector<std::future<nlohmann::json>> results;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(started[i].status, 200u);
    const registry::TaskRecord end = wait_for_end(started[i].task_id);
    ASSERT_EQ(end.status, registry::TaskStatus::Done) << end.error.value_or("");
    results.push_back(std::async(
        std::launch::async,
        [path = *registry::DOWNLOADS().get_download(*end.download_id)] { return probe(path); }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const nlohmann::json info = results[i].get();
    ASSERT_EQ(info["streams"].size(), 1u) << info.dump();
    EXPECT_EQ(info["streams"][0]["codec_name"], "flac");
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), cases[i].result_seconds,
                0.15);
  }
  EXPECT_EQ(leftovers(), Strings{});
}

// Files that name other files: read as what they are, FFmpeg would convert
// the files they name (`live`: this one does, as the test first shows). Not
// the conversion, not the duration probe, not the job may read them so.
TEST_F(ConvertRouteTest, PlaylistsAndReferencesAreNoInput) {
  runtime_ = std::make_unique<Runtime>(4);
  const fs::path dir = root().dir / "references";
  fs::create_directories(dir);
  const fs::path secret = make_media(
      dir / "secret.ts", "-f lavfi -i sine=frequency=440:duration=0.5 -c:a aac -f mpegts");
  const std::string hls_head = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n";
  const std::string hls_end = "\n#EXT-X-ENDLIST\n";
  struct Case {
    std::string label, text;
    bool live;
  };
  const std::vector<Case> cases = {
      {"HLS playlist naming a local .ts", hls_head + secret.string() + hls_end, true},
      {"HLS playlist with a file: address", hls_head + "file:" + secret.string() + hls_end, true},
      {"HLS playlist with a subfile address",
       hls_head + "subfile,,start,0,end,0,,:" + secret.string() + hls_end, false},
      {"ffconcat naming a file beside it", "ffconcat version 1.0\nfile secret.ts\n", true},
      {"DASH manifest naming a local .ts",
       "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
       "mediaPresentationDuration=\"PT0.5S\" minBufferTime=\"PT1S\" "
       "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\"><Period><AdaptationSet "
       "mimeType=\"audio/mp4\"><Representation id=\"a\" bandwidth=\"64000\"><BaseURL>" +
           secret.string() + "</BaseURL></Representation></AdaptationSet></Period></MPD>\n",
       true},
  };
  struct Seen {
    int plain_status = -1;  // FFmpeg without our input options
    std::uintmax_t plain_size = 0;
    int status = 0;  // the conversion command
    bool output = false;
    std::optional<double> duration;
  };
  std::vector<std::future<Seen>> runs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // No extension: FFmpeg goes by the content, as with the job's input_file.
    const fs::path input = dir / ("reference-" + std::to_string(i));
    test::write_whole(input, cases[i].text);
    runs.push_back(std::async(std::launch::async, [this, input, live = cases[i].live] {
      Seen seen;
      const fs::path plain = input.string() + "-plain.wav", output = input.string() + "-out.wav";
      if (live) {
        seen.plain_status =
            exit_status({test::FFMPEG, {"-nostdin", "-y", "-i", input.string(), plain.string()}});
        seen.plain_size = fs::exists(plain) ? fs::file_size(plain) : 0;
      }
      seen.status = exit_status(build_convert_command(test::FFMPEG, input, output, "wav", "192"));
      seen.output = fs::exists(output) && fs::file_size(output) > 0;
      seen.duration =
          boost::asio::co_spawn(runtime_->next_executor(),
                                tools::probe_duration(test::FFMPEG, input), boost::asio::use_future)
              .get();
      return seen;
    }));
  }
  std::vector<Started> started;
  for (const auto& c : cases) started.push_back(post({"wav", std::nullopt, Upload{c.text}}));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    const Seen seen = runs[i].get();
    if (cases[i].live) {
      EXPECT_EQ(seen.plain_status, 0);
      EXPECT_GT(seen.plain_size, 1000u);
    }
    EXPECT_NE(seen.status, 0);
    EXPECT_FALSE(seen.output);
    EXPECT_EQ(seen.duration, std::nullopt);

    ASSERT_EQ(started[i].status, 200u);
    const registry::TaskRecord end = wait_for_end(started[i].task_id);
    EXPECT_EQ(end.status, registry::TaskStatus::Error);
    EXPECT_EQ(end.error, CONVERSION_FAILED);
    EXPECT_FALSE(end.download_id);
  }
  EXPECT_EQ(leftovers(), Strings{});
}

}  // namespace
}  // namespace korvella::jobs
