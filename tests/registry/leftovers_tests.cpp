// A tool starts in a race with the end of the service: either it started
// before the end and the end kills it, or it never starts.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "registry/leftovers.hpp"

extern char** environ;

namespace korvella::registry {
namespace {

using namespace std::chrono_literals;

// `sleep 60`, leading a process group of its own.
Result<pid_t> start_sleeper() {
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attr, 0);
  char sleep[] = "/bin/sleep", seconds[] = "60";
  char* argv[] = {sleep, seconds, nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], nullptr, &attr, argv, environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::error_code(rc, std::system_category());
  return pid;
}

TEST(LeftoversEnd, AToolStartingAsTheEndBeginsIsKilledByItAndNoneStartsAfter) {
  Leftovers leftovers;
  std::promise<void> starting, go;
  std::atomic<bool> end_returned{false};
  bool started_after_the_end = true;
  auto start = std::async(std::launch::async, [&] {
    return leftovers.start_process_group([&]() -> Result<pid_t> {
      starting.set_value();
      go.get_future().wait();
      started_after_the_end = end_returned;
      return start_sleeper();
    });
  });
  starting.get_future().wait();
  auto end = std::async(std::launch::async, [&] {
    leftovers.end_all();
    end_returned = true;
  });
  // An end that does not wait for the start under way returns in
  // milliseconds; one that waits, only once the tool has started.
  end.wait_for(1s);
  go.set_value();
  const auto pid = start.get();
  end.get();
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_FALSE(started_after_the_end) << "the tool started once the end had run";
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the end did not kill the tool (status " << status << ")";

  bool ran = false;
  const auto after = leftovers.start_process_group([&]() -> Result<pid_t> {
    ran = true;
    return start_sleeper();
  });
  EXPECT_FALSE(ran) << "a tool started after the end";
  if (after) ::kill(-*after, SIGKILL);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), std::errc::operation_canceled);
}

}  // namespace
}  // namespace korvella::registry
