// korvella-service killed outright (SIGKILL, as the OOM killer does): nothing
// of it runs any more, and still no tool of its outlives it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <ostream>
#include <string>

#include "reliability/reliability_support.hpp"
#include "service.hpp"

namespace korvella::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What runs when the service dies; each holds its tool far longer than the
// test waits for it to go.
struct Work {
  const char* name;
  // Starts the work: its task id, "" for none. Blocking requests go to
  // `pending`.
  std::function<std::string(std::future<void>& pending)> start;
  const char* tool_text;  // in the tool's command line
  // The task's progress once the tool has written what it writes at first:
  // a tool killed before that dies of the broken pipe, whoever killed it.
  int reported;
};

int progress_of(const std::string& task) {
  const auto report = nlohmann::json::parse(
      http_request(SERVICE_PORT, "GET", "/progress/" + task).body, nullptr, false);
  return report.is_object() ? report.value("progress", -1) : -1;
}

const Work WORK[] = {
    {"Conversion",
     [](std::future<void>&) {
       // Two minutes of audio, converted in real time.
       return task_of(post_form(SERVICE_PORT, "/convert", convert_parts(tone_wav(120.0), "mp3")));
     },
     "-progress", 6},
    {"Download",
     [](std::future<void>&) {
       // One progress line (10 %), then silence: a tool that writes nothing
       // never learns from a broken pipe that its reader is gone.
       return task_of(
           post_form(SERVICE_PORT, "/youtube/download-video",
                     {{"url", "https://youtu.be/hangVideo15", std::nullopt, std::nullopt}}));
     },
     "hangVideo15", 10},
    {"Lookup",
     [](std::future<void>& pending) {
       // Silent until the 90 s limit: the service dies under it.
       pending = std::async(std::launch::async, [] {
         try {
           http_request(SERVICE_PORT, "GET", "/youtube/info?" + youtube_query("hangVideo05"));
         } catch (const std::exception&) {
         }
       });
       return std::string();
     },
     "hangVideo05", 0},
};

void PrintTo(const Work& work, std::ostream* out) { *out << work.name; }

class ServiceCrash : public ::testing::TestWithParam<Work> {
 protected:
  void TearDown() override {
    // A tool that outlived the service is not left running.
    if (tool_ > 0 && HasFailure() && !live_group_members(tool_).empty()) ::kill(-tool_, SIGKILL);
    kill_service(service_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path root_ = scratch_dir("korvella-crash");
  ServiceProcess service_;
  pid_t tool_ = -1;
};

TEST_P(ServiceCrash, NoToolOutlivesTheService) {
  const Work& work = GetParam();
  const fs::path app = root_ / "app", tmp = root_ / "tmp";
  fs::create_directories(tmp);
  const fs::path slow_ffmpeg = write_real_time_ffmpeg(root_);
  install_service_copy(app, slow_ffmpeg);
  // The fake yt-dlp straight on the system's Python: through env, PATH may
  // first lead to a shim that runs helpers of its own in the tool's group.
  fs::remove(app / "yt-dlp");
  std::ofstream(app / "yt-dlp") << "#!/bin/sh\nexec /usr/bin/python3 "
                                << (fs::path(KORVELLA_TEST_DIR) / "fakes" / "yt-dlp").string()
                                << " \"$@\"\n";
  fs::permissions(app / "yt-dlp", fs::perms::owner_all);
  service_ = spawn_service(app, tmp);
  ASSERT_EQ(service_.first_line, "Korvella local service listening on 127.0.0.1:18080\n");
  const pid_t pid = service_.pid;

  std::future<void> pending;
  const std::string task = work.start(pending);
  pid_t& tool = tool_;
  ASSERT_TRUE(eventually(
      [&] {
        for (const Child& c : children(pid))
          if (c.state != 'Z' && c.cmdline.find(work.tool_text) != std::string::npos) tool = c.pid;
        return tool > 0;
      },
      GIVE_UP))
      << "the tool never started";
  if (!task.empty()) {
    ASSERT_TRUE(eventually([&] { return progress_of(task) >= work.reported; }, GIVE_UP))
        << "the tool reported nothing";
  }

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  service_.pid = -1;
  const auto died = Clock::now();
  // The tool leads its own group; whatever it started itself is in there
  // too. The kernel ends it at once; SOON only leaves room for a loaded
  // machine, against the minutes it would run on by itself.
  EXPECT_TRUE(eventually([&] { return live_group_members(tool).empty(); }, SOON, 2ms))
      << live_group_members(tool).size() << " processes of the tool's group still run";
  std::printf("[ figures ] tool gone %.0f ms after the service died\n",
              std::chrono::duration<double, std::milli>(Clock::now() - died).count());
  if (pending.valid()) pending.get();
}

INSTANTIATE_TEST_SUITE_P(Work, ServiceCrash, ::testing::ValuesIn(WORK),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvella::test
