#pragma once
// Tool child processes on Asio. A child gets its argument vector as given (no
// shell, no quoting), standard input from the null device, and each of its
// standard output and standard error either a pipe or the null device. It
// inherits no other descriptor and starts in a process group of its own, so
// that terminating it also ends what it started itself (yt-dlp runs ffmpeg).
// It dies with the service's process, however that ends (SIGKILL, the OOM
// killer): the kernel kills it when the process's spawner thread ends.
//
// The POSIX implementation is child_process_posix.cpp. A Windows port would
// implement this same class in a file of its own (CREATE_NO_WINDOW, inherited pipe handles, a job
// object standing in for the process group).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>

#include "result.hpp"
#include "tools/tool_command.hpp"

namespace korvella::tools {

enum class OutputMode { Discard, Pipe };

class ChildProcess {
 public:
  // Starts the program, or gives the operating system's reason why not (also
  // when the program cannot be executed). Safe from any thread, also one that
  // ends while the child runs: children are started by one thread of this
  // layer that lives as long as the process. Every child's process group is
  // kept in LEFTOVERS() until the child is reaped; once the service is
  // ending, nothing is started (operation_canceled).
  static Result<ChildProcess> start(const boost::asio::any_io_executor& executor,
                                    const ToolCommand& command, OutputMode stdout_mode,
                                    OutputMode stderr_mode);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Dropping a child that has not been waited for does not stop it: a
  // detached task on the same executor keeps draining its pipes, so it can
  // never block on a full pipe, and reaps it when it ends.
  ~ChildProcess();

  // The read ends of the piped streams; null for a discarded stream.
  boost::asio::readable_pipe* stdout_pipe() noexcept;
  boost::asio::readable_pipe* stderr_pipe() noexcept;

  // Without blocking: the exit status once the process has ended, nothing
  // while it runs. An end by signal N counts as 128 + N.
  Result<std::optional<std::uint32_t>> try_wait();

  // Waits for the end of the process: its exit status. Cancellable through
  // the awaiting coroutine's cancellation slot (the error is then
  // operation_aborted).
  boost::asio::awaitable<Result<std::uint32_t>> wait();

  // Kills the whole process group of the tool. After the child has been
  // reaped this does nothing and reports no_such_process.
  Result<void> terminate() noexcept;

  long id() const noexcept;  // the process id

  struct State;

 private:
  explicit ChildProcess(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace korvella::tools
