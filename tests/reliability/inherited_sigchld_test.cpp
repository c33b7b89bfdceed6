// korvella-service started by a launcher that left SIGCHLD ignored (the
// kernel then reaps the tools itself, and no exit of theirs can be waited
// for) and blocked: it still converts, looks up and stops its tools.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "reliability/reliability_support.hpp"
#include "service.hpp"
#include "support/spawn.hpp"

namespace korvella::test {
namespace {

using namespace std::chrono_literals;

const Launch SIGCHLD_IGNORED_AND_BLOCKED{.ignored_and_blocked = {SIGCHLD}};

// Whether the signal mask `field` of /proc/<pid>/status text holds `sig`.
bool mask_holds(const std::string& status, const std::string& field, int sig) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(field + ":"))
      return (std::stoull(line.substr(field.size() + 1), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

class InheritedSigchld : public ::testing::Test {
 protected:
  void TearDown() override {
    kill_service(service_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path root_ = scratch_dir("korvella-sigchld");
  ServiceProcess service_;
};

// The launch hands both on, or a pass below would prove nothing.
TEST_F(InheritedSigchld, TheLaunchHandsTheSettingsOn) {
  auto probe =
      spawn_child({.argv = {"/bin/cat", "/proc/self/status"},
                   .ignored_and_blocked = SIGCHLD_IGNORED_AND_BLOCKED.ignored_and_blocked});
  ASSERT_TRUE(probe) << probe.error().message();
  std::string status;
  char buf[4096];
  for (ssize_t n; (n = ::read(probe->output.get(), buf, sizeof buf)) > 0;)
    status.append(buf, static_cast<std::size_t>(n));
  ::waitpid(probe->pid, nullptr, 0);
  EXPECT_TRUE(mask_holds(status, "SigIgn", SIGCHLD)) << status;
  EXPECT_TRUE(mask_holds(status, "SigBlk", SIGCHLD)) << status;
}

TEST_F(InheritedSigchld, TheServiceStillConvertsLooksUpAndCancels) {
  const fs::path app = root_ / "app", tmp = root_ / "tmp";
  fs::create_directories(tmp);
  // Conversions held to real time, so that one surely still runs when it is
  // cancelled.
  install_service_copy(app, write_real_time_ffmpeg(root_));
  service_ = spawn_service(app, tmp, SIGCHLD_IGNORED_AND_BLOCKED);
  ASSERT_EQ(service_.first_line, "Korvella local service listening on 127.0.0.1:18080\n");
  const pid_t pid = service_.pid;

  {
    SCOPED_TRACE("conversion");
    const auto report =
        follow(SERVICE_PORT,
               task_of(post_form(SERVICE_PORT, "/convert", convert_parts(tone_wav(1.0), "mp3"))));
    EXPECT_EQ(text_of(report, "status"), "done") << report.dump();
    const auto fetched =
        http_request(SERVICE_PORT, "GET", "/download/" + text_of(report, "downloadId"));
    EXPECT_EQ(fetched.status, 200u);
    EXPECT_GT(fetched.body.size(), 1000u);
  }
  {
    SCOPED_TRACE("lookup");
    const auto info =
        http_request(SERVICE_PORT, "GET", "/youtube/info?" + youtube_query("okVideo0042"));
    EXPECT_EQ(info.status, 200u) << info.body;
    EXPECT_NE(info.body.find("Fake Video okVideo0042"), std::string::npos) << info.body;
  }
  {
    SCOPED_TRACE("cancel");
    // A minute of audio in real time: only the cancel ends it within SOON.
    const std::string task =
        task_of(post_form(SERVICE_PORT, "/convert", convert_parts(tone_wav(60.0), "mp3")));
    std::optional<Child> ffmpeg;
    ASSERT_TRUE(eventually([&] { return (ffmpeg = conversion_child(pid)).has_value(); }, GIVE_UP))
        << "the conversion never started";
    EXPECT_EQ(http_request(SERVICE_PORT, "POST", "/abort/" + task).body, R"({"aborted":true})");
    EXPECT_TRUE(eventually([&] { return live_group_members(ffmpeg->pid).empty(); }, SOON))
        << "ffmpeg still runs after the abort";
    // Nothing of it stays, not even a zombie.
    EXPECT_TRUE(eventually([&] { return children(pid).empty(); }, SOON))
        << children(pid).size() << " children left";
    EXPECT_EQ(text_of(follow(SERVICE_PORT, task), "status"), "error");
  }
}

}  // namespace
}  // namespace korvella::test
