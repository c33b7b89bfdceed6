#include "tools/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tool_test_support.hpp"
#include "tools/runners.hpp"

namespace korvella::tools {
using namespace test;
namespace {
namespace asio = boost::asio;

class ChildProcessTest : public ToolTest {};

CollectedOutput collected_or_fail(const Result<CollectedOutput, RunFailure>& result) {
  if (!result) {
    ADD_FAILURE() << "run failed: " << result.error().text;
    return {};
  }
  return *result;
}

std::string status_field(const std::string& status, const std::string& name) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) {
      auto value = line.substr(name.size() + 1);
      return value.substr(value.find_first_not_of(" \t"));
    }
  return "<missing>";
}

// The child gets the null device as stdin and nothing beyond 0-2, even a
// descriptor the service left inheritable.
TEST_F(ChildProcessTest, SeesOnlyStandardDescriptors) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(leaked, 3);
  const auto output = collected_or_fail(run(tools::run_with_timeout(test::scripted({"fds"}), 10s)));
  ::close(leaked);
  std::istringstream lines(output.stdout_text);
  std::vector<std::string> fds;
  std::string targets;
  for (std::string fd, target; lines >> fd >> target;) {
    fds.push_back(fd);
    targets += fd + " " + target + "\n";
  }
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << targets;
  EXPECT_NE(targets.find("0 /dev/null\n"), std::string::npos) << targets;
  EXPECT_NE(targets.find("1 pipe:"), std::string::npos) << targets;
  EXPECT_NE(targets.find("2 pipe:"), std::string::npos) << targets;
}

// Ignored and blocked signals of the service do not reach the tool, and the
// tool leads a process group of its own.
TEST_F(ChildProcessTest, DefaultSignalsAndOwnProcessGroup) {
  sigset_t block, previous_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &previous_mask), 0);
  const auto previous_pipe = ::signal(SIGPIPE, SIG_IGN);
  const auto previous_hup = ::signal(SIGHUP, SIG_IGN);
  Result<CollectedOutput, RunFailure> result;
  {
    Runtime masked(1);  // its worker inherits the mask
    result = test::run_on(masked, tools::run_with_timeout(
                                      tools::ToolCommand{"/bin/cat", {"/proc/self/status"}}, 10s));
  }
  ::signal(SIGPIPE, previous_pipe);
  ::signal(SIGHUP, previous_hup);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);

  const auto output = collected_or_fail(result);
  EXPECT_EQ(output.exit_code, 0u);
  EXPECT_EQ(status_field(output.stdout_text, "SigBlk"), "0000000000000000");
  // glibc's posix_spawn leaves its two internal signals (32, 33) ignored;
  // no program can use them, and every other signal must be at default.
  const auto ignored = std::stoull(status_field(output.stdout_text, "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & ~0x180000000ull, 0u) << std::hex << ignored;
  EXPECT_EQ(status_field(output.stdout_text, "NSpgid"), status_field(output.stdout_text, "Pid"));
  EXPECT_NE(status_field(output.stdout_text, "Pid"), std::to_string(::getpid()));
}

template <typename T>
std::string failure_text(const T& result) {
  if (!result) return result.error().text;
  return "<no failure>";
}

asio::awaitable<std::string> with_timeout(tools::ToolCommand c) {
  co_return failure_text(co_await run_with_timeout(std::move(c), 10s));
}
asio::awaitable<std::string> with_ytdlp(tools::ToolCommand c) {
  co_return failure_text(co_await run_ytdlp("no-such-task", std::move(c), 70));
}
asio::awaitable<std::string> with_ffmpeg(tools::ToolCommand c) {
  co_return failure_text(co_await run_ffmpeg("no-such-task", std::move(c), 10.0, 5, 100));
}

TEST_F(ChildProcessTest, SpawnFailures) {
  const auto not_executable = dir_ / "plain-file";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  const std::pair<tools::ToolCommand, std::string> commands[] = {
      {tools::ToolCommand{dir_ / "missing-tool", {}},
       "failed to spawn: No such file or directory (os error 2)"},
      {tools::ToolCommand{not_executable, {}}, "failed to spawn: Permission denied (os error 13)"},
      {tools::ToolCommand{dir_, {}},
       "failed to spawn: Permission denied (os error 13)"},  // a directory
  };
  for (auto runner : {with_timeout, with_ytdlp, with_ffmpeg})
    for (const auto& [command, text] : commands)
      EXPECT_EQ(run(runner(command)), text) << command.program;
}

// A bare program name is looked for in the current directory, never on PATH.
TEST_F(ChildProcessTest, BareNameResolvesAgainstCurrentDirectory) {
  std::filesystem::create_symlink(test::fakes_dir() / "scripted-tool", dir_ / "tool");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  const auto found =
      run(tools::run_with_timeout(tools::ToolCommand{"tool", {"out:from cwd"}}, 10s));
  const auto on_path_only = run(with_timeout(tools::ToolCommand{"sh", {"-c", "true"}}));
  std::filesystem::current_path(previous);
  EXPECT_EQ(collected_or_fail(found).stdout_text, "from cwd\n");
  EXPECT_EQ(on_path_only, "failed to spawn: No such file or directory (os error 2)");
}

asio::awaitable<std::vector<std::string>> poll_terminate_and_wait(
    tools::ToolCommand command, std::filesystem::path grandchild_file, long& pid,
    long& grandchild) {
  const auto executor = co_await asio::this_coro::executor;
  auto child = ChildProcess::start(executor, command, OutputMode::Discard, OutputMode::Discard);
  std::vector<std::string> events;
  if (!child) {
    events.push_back("start failed: " + child.error().message());
    co_return events;
  }
  pid = child->id();
  grandchild = test::read_pid_file(grandchild_file);
  const auto running = child->try_wait();
  events.push_back(!running ? "poll failed" : *running ? "ended early" : "running");
  events.push_back(child->terminate() ? "terminated" : "terminate failed");
  const auto ended = co_await child->wait();
  events.push_back(ended ? "exit " + std::to_string(*ended) : "wait failed");
  const auto polled = child->try_wait();
  events.push_back(polled && *polled ? "poll " + std::to_string(**polled) : "poll nothing");
  events.push_back(child->terminate().error() == std::errc::no_such_process ? "no second kill"
                                                                            : "killed twice");
  co_return events;
}

// terminate() ends the tool's whole group, grandchildren included; an end
// by signal reads as 128 + the signal number.
TEST_F(ChildProcessTest, TerminateKillsProcessGroup) {
  const auto grandchild_file = dir_ / "grandchild";
  long pid = -1, grandchild = -1;
  const auto events = run(poll_terminate_and_wait(
      test::scripted({"sleeper:30:" + grandchild_file.string(), "sleep:30"}), grandchild_file, pid,
      grandchild));
  const std::vector<std::string> expected{"running", "terminated", "exit 137", "poll 137",
                                          "no second kill"};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(test::process_state(pid), std::nullopt);  // reaped
  ASSERT_GT(grandchild, 0);
  // Orphans go to init, which may be slow to reap them: dead is enough.
  EXPECT_TRUE(test::wait_until([&] { return test::process_state(grandchild).value_or('Z') == 'Z'; },
                               2000ms));
}

TEST_F(ChildProcessTest, EndBySignalIsNonZero) {
  for (int signal_number : {SIGKILL, SIGTERM, SIGUSR1}) {
    const auto output = collected_or_fail(run(tools::run_with_timeout(
        test::scripted({"out:x", "kill:" + std::to_string(signal_number)}), 10s)));
    EXPECT_EQ(output.exit_code, 128u + static_cast<unsigned>(signal_number));
  }
}

constexpr const char* PYTHON = "/usr/bin/python3";

// The tool asks the kernel for SIGKILL when the thread that started it
// ends; prctl answers the signal a process has asked for.
TEST_F(ChildProcessTest, ToolAsksToBeKilledWithItsParent) {
  const auto output = collected_or_fail(run(tools::run_with_timeout(
      tools::ToolCommand{PYTHON,
                         {"-c", "import ctypes\n"
                                "signal = ctypes.c_int(-1)\n"
                                "ctypes.CDLL(None).prctl(2, ctypes.byref(signal), 0, 0, 0)\n"
                                "print(signal.value)"}},
      10s)));
  EXPECT_EQ(output.stdout_text, std::to_string(SIGKILL) + "\n") << output.stderr_text;
}

// The death signal comes when the *thread* that forked a child ends. A job
// may start its tool from a worker thread that ends before the tool does;
// the tool must run on while the service lives.
TEST_F(ChildProcessTest, ToolOutlivesTheThreadThatStartedIt) {
  const auto go = dir_ / "go";
  std::optional<Result<ChildProcess>> started;
  long starter_tid = -1;
  std::thread starter([&] {
    starter_tid = ::syscall(SYS_gettid);
    started.emplace(ChildProcess::start(
        runtime_.next_executor(),
        tools::ToolCommand{PYTHON,
                           {"-c",
                            "import os, sys, time\n"
                            "while not os.path.exists(sys.argv[1]): time.sleep(0.01)\n"
                            "sys.exit(7)",
                            go.string()}},
        OutputMode::Discard, OutputMode::Discard));
  });
  starter.join();
  ASSERT_TRUE(started && *started) << (started ? started->error().message() : "no start");
  // join() returns before the kernel has finished the thread's exit, which
  // is when a death signal would be sent.
  const auto task = "/proc/self/task/" + std::to_string(starter_tid);
  ASSERT_TRUE(test::wait_until([&] { return !std::filesystem::exists(task); }, 5000ms));
  std::ofstream(go) << "go";
  const auto ended = run((*started)->wait());
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(*ended, 7u) << "the tool did not run to its end";
}

asio::awaitable<Result<std::uint32_t>> wait_for(ChildProcess child) {
  co_return co_await child.wait();
}

// Many threads start tools at once; each gets its own child back.
TEST_F(ChildProcessTest, ConcurrentStartsEachGetTheirOwnChild) {
  constexpr int THREADS = 8, EACH = 6;
  std::vector<std::vector<Result<ChildProcess>>> started(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      started[t].reserve(EACH);
      for (int n = 0; n < EACH; ++n)
        started[t].push_back(ChildProcess::start(
            runtime_.next_executor(),
            tools::ToolCommand{"/bin/sh", {"-c", "exit " + std::to_string(t * EACH + n)}},
            OutputMode::Discard, OutputMode::Discard));
    });
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < THREADS; ++t)
    for (int n = 0; n < EACH; ++n) {
      auto& child = started[t][n];
      ASSERT_TRUE(child) << child.error().message();
      const auto ended = run(wait_for(std::move(*child)));
      ASSERT_TRUE(ended) << ended.error().message();
      EXPECT_EQ(*ended, static_cast<std::uint32_t>(t * EACH + n));
    }
}

// A service started with its standard descriptors closed (as a daemon may
// be) still gives the tool the null device and its two pipes there.
TEST_F(ChildProcessTest, StandardDescriptorsClosedInTheService) {
  std::array<int, 3> saved{};
  for (int fd = 0; fd < 3; ++fd) saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  const auto result = run(tools::run_with_timeout(
      tools::ToolCommand{PYTHON, {(test::fakes_dir() / "scripted-tool").string(), "fds"}}, 10s));
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  const auto output = collected_or_fail(result);
  std::istringstream lines(output.stdout_text);
  std::string targets;
  for (std::string fd, target; lines >> fd >> target;)
    targets += fd + " " + (target.starts_with("pipe:") ? "pipe:" : target) + "\n";
  EXPECT_EQ(targets, "0 /dev/null\n1 pipe:\n2 pipe:\n");
}

asio::awaitable<long> start_and_drop(tools::ToolCommand command) {
  auto child = ChildProcess::start(co_await asio::this_coro::executor, command, OutputMode::Pipe,
                                   OutputMode::Pipe);
  co_return child ? child->id() : -1;
}

// A child dropped before it was waited for keeps running, is drained (here
// it writes far more than a pipe holds) and is reaped when it ends.
TEST_F(ChildProcessTest, DroppedChildIsDrainedAndReaped) {
  const long pid = run(start_and_drop(
      test::scripted({"sleep:0.3", "floodout:1000000", "flooderr:1000000", "exit:0"})));
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test::process_state(pid).has_value());  // not terminated
  EXPECT_TRUE(test::wait_until([&] { return !test::process_state(pid); }, 10000ms))
      << "state " << test::process_state(pid).value_or('?');
}

// A runtime that ends while a runner waits on its tool drops the runner
// cleanly and leaves the tool running.
TEST_F(ChildProcessTest, RuntimeEndsWhileToolRuns) {
  const auto pid_file = dir_ / "pid";
  long pid = -1;
  {
    Runtime ending(1);
    boost::asio::co_spawn(
        ending.next_executor(),
        tools::run_ytdlp("no-such-task",
                         test::scripted({"pidfile:" + pid_file.string(), "sleep:30"}), 70),
        [](std::exception_ptr, Result<std::uint32_t, RunFailure>) {});
    pid = test::read_pid_file(pid_file);
  }
  ASSERT_GT(pid, 0);
  const auto state = test::process_state(pid);
  EXPECT_TRUE(state && *state != 'Z') << "the tool must go on running";
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace
}  // namespace korvella::tools
