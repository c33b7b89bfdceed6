// Stopping work leaves nothing behind: a cancelled conversion, a lookup past
// its time limit, and the end of the service, both through shutdown_service
// (the window closing) and korvella-service on a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "reliability/reliability_support.hpp"
#include "routes/metadata_routes.hpp"
#include "runtime.hpp"
#include "service.hpp"
#include "tools/runners.hpp"

namespace korvella::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view CONVERSION_FAILED =
    "Conversion failed. Please upload a supported audio or video file containing an audio track.";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Everything of ours in a temporary directory: spool files, working
// directories, the staging root and its stand-in.
std::vector<std::string> ours(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("korvella-") || name.starts_with("ytaudio-") ||
        name.starts_with("ytvideo-"))
      out.push_back(name);
  }
  return out;
}

HttpResponse download_video(std::uint16_t port, const std::string& video_id) {
  return post_form(port, "/youtube/download-video",
                   {{"url", "https://youtu.be/" + video_id, std::nullopt, std::nullopt}});
}

// The first child of `parent` whose command line holds `text`.
std::optional<Child> child_running(const std::string& text, pid_t parent = 0) {
  for (const Child& c : children(parent))
    if (c.state != 'Z' && c.cmdline.find(text) != std::string::npos) return c;
  return std::nullopt;
}

// Groups of which some process still runs.
std::vector<pid_t> groups_alive(const std::set<pid_t>& groups) {
  std::vector<pid_t> out;
  for (const pid_t g : groups)
    if (!live_group_members(g).empty()) out.push_back(g);
  return out;
}

TEST(Cancel, DuringAConversionEndsFfmpegsGroupAndStagesNothing) {
  const Service& s = service();
  // Two minutes of audio: the conversion runs long enough to be caught.
  const std::string task =
      task_of(post_form(s.port, "/convert", convert_parts(tone_wav(120.0), "mp3", "320")));
  std::optional<Child> ffmpeg;
  ASSERT_TRUE(eventually([&] { return (ffmpeg = conversion_child()).has_value(); }, GIVE_UP, 2ms))
      << "the conversion never started";

  // Run to its end, the conversion would stage a result and end "done".
  const auto asked = Clock::now();
  const auto aborted = http_request(s.port, "POST", "/abort/" + task);
  EXPECT_EQ(aborted.body, R"({"aborted":true})");
  EXPECT_TRUE(eventually([&] { return live_group_members(ffmpeg->pid).empty(); }, SOON, 5ms))
      << "ffmpeg still runs " << ms(Clock::now() - asked) << " ms after the abort";
  const auto stopped = Clock::now() - asked;

  const auto report = follow(s.port, task);
  EXPECT_EQ(text_of(report, "status"), "error") << report.dump();
  EXPECT_EQ(text_of(report, "error"), CONVERSION_FAILED);
  EXPECT_LT(report.value("progress", 100), 100);
  EXPECT_TRUE(report["downloadId"].is_null());
  EXPECT_EQ(leftovers(s.temp_dir), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.temp_dir / "korvella-downloads")))
      << "something was staged";
  EXPECT_TRUE(eventually([] { return children().empty(); }, SOON)) << "a child was not reaped";
  std::printf("[ figures ] ffmpeg gone %.0f ms after the abort\n", ms(stopped));
}

// The routes always pass the 90 s limit; the handler takes a shorter one,
// which still leaves the test, on a busy machine, the time to see the tool.
TEST(MetadataLimit, ALookupPastItsLimitEndsItsYtdlpWithTheSameReply) {
  constexpr auto LIMIT = 5s;
  ::setenv("FAKE_YTDLP_HANG_SECONDS", std::to_string(HANG.count()).c_str(), 1);
  const Service& s = service();
  const ServiceState state{s.tools_dir / "yt-dlp", s.tools_dir / "ffmpeg"};
  struct Case {
    const char* name;
    boost::asio::awaitable<http::Reply> (*handler)(ServiceState, const http::Request&,
                                                   std::chrono::seconds);
    std::string body;
  } cases[] = {
      {"info", routes::handle_youtube_info,
       R"({"detail":"Could not retrieve YouTube video information. The video may be unavailable or region-locked."})"},
      {"formats", routes::handle_youtube_formats, R"({"detail":"Could not fetch video formats."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.query = youtube_query("hangVideo02");
    const auto start = Clock::now();
    auto reply = boost::asio::co_spawn(Runtime::current()->next_executor(),
                                       c.handler(state, req, LIMIT), boost::asio::use_future);
    std::optional<Child> tool;
    ASSERT_TRUE(
        eventually([&] { return (tool = child_running("hangVideo02")).has_value(); }, GIVE_UP))
        << "no lookup ran";
    const pid_t ytdlp = tool->pid;
    ASSERT_EQ(reply.wait_for(LIMIT + SOON), std::future_status::ready);
    const http::Reply r = reply.get();
    EXPECT_GE(Clock::now() - start, LIMIT);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(std::get<std::string>(r.body), c.body);
    EXPECT_TRUE(
        eventually([&] { return live_group_members(ytdlp).empty() && children().empty(); }, SOON))
        << "yt-dlp runs on after the answer";
  }
}

// What the shell calls when the window closes: every tool ends, every file
// of ours goes, at once, while a conversion, an upload, a hung lookup and a
// hung download are under way and a result is staged.
TEST(ServiceEnd, ShutdownEndsEveryToolAndRemovesEveryFileAtOnce) {
  const Service& s = service();
  // Made side by side: every ffmpeg start may take seconds on a busy machine.
  auto ten_seconds = std::async(std::launch::async, [] { return tone_wav(10.0); });
  auto two_minutes = std::async(std::launch::async, [] { return tone_wav(120.0); });
  const std::string short_wav = tone_wav(1.0);
  const auto staged =
      follow(s.port, task_of(post_form(s.port, "/convert", convert_parts(short_wav, "mp3"))));
  ASSERT_EQ(text_of(staged, "status"), "done") << staged.dump();

  // An upload half sent: its spool file is being written.
  const std::string body = test::multipart_body(convert_parts(ten_seconds.get(), "mp3"));
  Connection upload(s.port);
  ASSERT_TRUE(upload.send(
      "POST /convert HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
      "\r\nContent-Type: multipart/form-data; boundary=" + std::string(test::TEST_BOUNDARY) +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
      body.substr(0, body.size() / 2)));
  const auto has = [&](std::string_view prefix) {
    for (const auto& n : ours(s.temp_dir))
      if (n.starts_with(prefix)) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return has("korvella-upload-"); }, GIVE_UP));

  std::set<pid_t> groups;
  // Its answer comes with the end, which on a busy machine may come long
  // after it was asked; at the latest at its time limit.
  // "status N", or what the client met instead (a time-out, a closed connection).
  auto lookup = std::async(std::launch::async, [&]() -> std::string {
    try {
      Connection c(s.port);
      const auto r = c.request("GET", "/youtube/info?" + youtube_query("hangVideo03"), {}, {},
                               tools::METADATA_TIMEOUT + SOON);
      return "status " + std::to_string(r.status);
    } catch (const std::exception& e) {
      return e.what();
    }
  });
  const std::string download = task_of(download_video(s.port, "hangVideo13"));
  for (const char* text : {"hangVideo03", "hangVideo13"}) {
    std::optional<Child> tool;
    ASSERT_TRUE(eventually([&] { return (tool = child_running(text)).has_value(); }, GIVE_UP))
        << text;
    groups.insert(tool->pid);
  }
  // Last, as a conversion does not take long.
  const std::string long_wav = two_minutes.get();
  task_of(post_form(s.port, "/convert", convert_parts(long_wav, "flac")));
  std::optional<Child> ffmpeg;
  ASSERT_TRUE(eventually([&] { return (ffmpeg = conversion_child()).has_value(); }, GIVE_UP, 1ms));
  groups.insert(ffmpeg->pid);
  ASSERT_TRUE(has("ytvideo-") && has("korvella-downloads")) << joined(ours(s.temp_dir));

  // Waiting for the tools would take the hung download's and lookup's hour.
  const auto start = Clock::now();
  shutdown_service();
  const auto took = Clock::now() - start;
  EXPECT_LT(took, SOON);
  EXPECT_EQ(ours(s.temp_dir), std::vector<std::string>{});
  EXPECT_TRUE(eventually([&] { return groups_alive(groups).empty(); }, SOON))
      << groups_alive(groups).size() << " tool groups still run";
  EXPECT_TRUE(eventually([] { return children().empty(); }, SOON)) << "a child was not reaped";

  // Nothing new starts or appears afterwards; the service still answers.
  const auto report =
      follow(s.port, task_of(post_form(s.port, "/convert", convert_parts(short_wav, "mp3"))));
  EXPECT_EQ(text_of(report, "status"), "error") << report.dump();
  EXPECT_EQ(text_of(follow(s.port, download), "status"), "error");
  EXPECT_EQ(lookup.get(), "status 400");
  EXPECT_EQ(ours(s.temp_dir), std::vector<std::string>{});
  EXPECT_TRUE(children().empty());
  std::printf("[ figures ] shutdown_service took %.1f ms with %zu tool groups running\n", ms(took),
              groups.size());
}

// Jobs keep arriving while the service ends: whatever they made before is
// gone with the rest, and whatever they try after is refused. The process
// would end right after shutdown_service, so nothing of ours may appear from
// then on, not even for a moment, and no tool may start.
TEST(ServiceEnd, WorkStartedWhileTheServiceEndsLeavesNothing) {
  const Service& s = service();
  const std::string wav = tone_wav(0.5);
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      for (int n = 0; !stop; ++n) {
        try {
          HttpResponse r;
          switch ((i + n) % 3) {
            case 0: r = post_form(s.port, "/convert", convert_parts(wav, "ogg")); break;
            case 1: r = download_video(s.port, "okVideo" + std::to_string(1000 + n % 9000)); break;
            default:
              r = post_form(s.port, "/youtube/convert",
                            {{"url", "https://youtu.be/okAudio" + std::to_string(1000 + n % 9000),
                              std::nullopt, std::nullopt},
                             {"format", "mp3", std::nullopt, std::nullopt}});
          }
          if (r.status == 200) ++started;
        } catch (const std::exception&) {
        }
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return started > 4; }, GIVE_UP));
  const int before = started;
  shutdown_service();
  const auto ended = Clock::now();
  // Tools killed by the end may still show as running until a busy machine
  // lets them die; any other is one that started after the end.
  std::set<pid_t> killed;
  for (const Child& c : children())
    if (c.state != 'Z') killed.insert(c.pid);
  std::set<std::string> appeared;
  std::set<pid_t> running_after;
  while (Clock::now() - ended < 500ms) {
    for (const auto& name : ours(s.temp_dir)) appeared.insert(name);
    for (const Child& c : children())
      if (c.state != 'Z' && !killed.contains(c.pid)) running_after.insert(c.pid);
  }
  stop = true;
  for (auto& t : clients) t.join();

  EXPECT_GT(before, 4);
  EXPECT_GT(started, before) << "requests were not served after the end";
  EXPECT_TRUE(appeared.empty()) << appeared.size() << " names appeared after the end, first "
                                << *appeared.begin();
  EXPECT_TRUE(running_after.empty()) << running_after.size() << " tools ran after the end";
  EXPECT_EQ(ours(s.temp_dir), std::vector<std::string>{}) << joined(ours(s.temp_dir));
  EXPECT_TRUE(eventually([] { return children().empty(); }, SOON)) << "a child was not reaped";
  std::printf("[ figures ] %d jobs started before the end, %d after\n", before,
              started.load() - before);
}

// korvella-service ends on each of the three signals at once (its tools
// would run for minutes), leaving no tool running and nothing of its own in
// its TMPDIR.
class ServiceSignal : public ::testing::TestWithParam<int> {
 protected:
  void TearDown() override {
    kill_service(service_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path root_ = scratch_dir("korvella-signal");
  ServiceProcess service_;
};

TEST_P(ServiceSignal, EndsEveryToolAndRemovesEveryFile) {
  const fs::path app = root_ / "app", tmp = root_ / "tmp";
  fs::create_directories(tmp);
  // A conversion held to real time, so that it surely still runs.
  const fs::path slow_ffmpeg = write_real_time_ffmpeg(root_);
  install_service_copy(app, slow_ffmpeg);
  service_ = spawn_service(app, tmp);
  ASSERT_EQ(service_.first_line, "Korvella local service listening on 127.0.0.1:18080\n");
  const pid_t pid = service_.pid;

  task_of(post_form(SERVICE_PORT, "/convert", convert_parts(tone_wav(120.0), "mp3")));
  std::thread([] {
    try {
      http_request(SERVICE_PORT, "GET", "/youtube/info?" + youtube_query("hangVideo04"));
    } catch (const std::exception&) {
      // The service ends under it.
    }
  }).detach();
  task_of(download_video(SERVICE_PORT, "hangVideo14"));
  std::set<pid_t> groups;
  for (const char* text : {"-progress", "hangVideo04", "hangVideo14"}) {
    std::optional<Child> tool;
    ASSERT_TRUE(eventually([&] { return (tool = child_running(text, pid)).has_value(); }, GIVE_UP))
        << text;
    groups.insert(tool->pid);
  }
  ASSERT_GE(ours(tmp).size(), 2u) << joined(ours(tmp));

  const auto start = Clock::now();
  ASSERT_EQ(::kill(pid, GetParam()), 0);
  int status = 0;
  ASSERT_TRUE(eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, SOON, 5ms))
      << "still running " << SOON.count() << " s after the signal";
  const auto took = Clock::now() - start;
  service_.pid = -1;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << "status " << status;
  EXPECT_TRUE(eventually([&] { return groups_alive(groups).empty(); }, SOON))
      << groups_alive(groups).size() << " tool groups still run";
  EXPECT_EQ(ours(tmp), std::vector<std::string>{}) << joined(ours(tmp));
  std::printf("[ figures ] ended %.0f ms after %s with 3 tools running\n", ms(took),
              strsignal(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Signals, ServiceSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) {
                           return info.param == SIGTERM  ? "Term"
                                  : info.param == SIGINT ? "Int"
                                                         : "Hup";
                         });

}  // namespace
}  // namespace korvella::test
