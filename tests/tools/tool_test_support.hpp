#pragma once
// Shared helpers of the tool tests: the runtime the coroutines run on, the
// scripted fake tool, a pipe the test writes, and looks at processes through
// /proc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"
#include "runtime.hpp"
#include "tools/tool_command.hpp"

namespace korvella::test {

using namespace std::chrono_literals;

// Bounds that hold on a loaded machine, where starting a tool can take
// seconds. A tool that must not end by itself sleeps HANG; what a test
// expects "at once" (a cancel, a time-out, an exit seen) must come within
// SOON, far below HANG, so load cannot turn one into the other. GIVE_UP only
// stops a test that would otherwise wait forever.
inline constexpr std::chrono::seconds HANG{60};
inline constexpr std::chrono::seconds SOON{10};
inline constexpr std::chrono::seconds GIVE_UP{90};

inline std::filesystem::path fakes_dir() {
  return std::filesystem::path(KORVELLA_TEST_DIR) / "fakes";
}

// The scripted tool performing `actions` in order (see tests/fakes/scripted-tool).
inline tools::ToolCommand scripted(std::vector<std::string> actions) {
  return tools::ToolCommand{fakes_dir() / "scripted-tool", std::move(actions)};
}

// Starts a coroutine on `runtime`; the future holds its outcome.
template <typename T>
std::future<T> start_on(Runtime& runtime, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime.next_executor(), std::move(task), boost::asio::use_future);
}

// Runs a coroutine to its end on `runtime`; throws when it takes longer
// than `limit`.
template <typename T>
T run_on(Runtime& runtime, boost::asio::awaitable<T> task, std::chrono::seconds limit = GIVE_UP) {
  auto future = start_on(runtime, std::move(task));
  if (future.wait_for(limit) != std::future_status::ready)
    throw std::runtime_error("coroutine did not finish in time");
  return future.get();
}

// Polls `done` every 10 ms until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// A pipe whose read end the code under test reads; the test writes the
// other end.
struct TestPipe {
  TestPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read_fd.reset(fds[0]);
    write_fd.reset(fds[1]);
  }
  void write(const std::string& bytes) const {
    ASSERT_EQ(::write(write_fd.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  void close_writer() { write_fd.reset(); }
  int release_reader() { return read_fd.release(); }

  platform::UniqueFd read_fd;
  platform::UniqueFd write_fd;
};

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...), or nothing once
// the process is gone (reaped).
std::optional<char> process_state(long pid);

// The process id a tool wrote to `file`, waiting up to GIVE_UP for it to
// appear; -1 without one.
long read_pid_file(const std::filesystem::path& file);

// A fresh directory of this test, inside the test process's private TMPDIR.
std::filesystem::path make_case_dir();

class ToolTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = GIVE_UP) {
    return run_on(runtime_, std::move(task), limit);
  }
  template <typename T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return start_on(runtime_, std::move(task));
  }

  Runtime runtime_{2};
  std::filesystem::path dir_ = make_case_dir();
};

}  // namespace korvella::test
