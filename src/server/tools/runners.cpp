/*
 * Runs external tools as child processes and turns their output into results and task updates.
 * run_with_timeout races collection of the whole output against a deadline. run_ytdlp and
 * run_ffmpeg both go through run_line_tool, which starts the child with its line stream piped and
 * hands each line to a handler that writes progress and stage into the task registry, while
 * read_lines polls the cancel registry and the child's exit between lines. Failures come back as
 * RunFailure texts, success as the tool's exit code.
 */
#include "tools/runners.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <string_view>
#include <utility>

#include "platform/os_error.hpp"
#include "registry/cancel_registry.hpp"
#include "registry/task_registry.hpp"
#include "text/unicode_text.hpp"
#include "tools/child_process.hpp"
#include "tools/line_reader.hpp"
#include "tools/output_collection.hpp"
#include "tools/pipe_reading.hpp"
#include "tools/progress_math.hpp"
#include "tools/tool_output_parsing.hpp"

namespace korvella::tools {
namespace asio = boost::asio;

namespace {

RunFailure spawn_failure(const std::error_code& error) {
  return RunFailure{"failed to spawn: " + platform::os_error_text(error)};
}

RunFailure wait_failure(const std::error_code& error) {
  return RunFailure{"failed to wait: " + platform::os_error_text(error)};
}

using Collected = std::optional<Result<RawOutput>>;

// The outcome goes into `result` so that the caller can read it after the race; the slot stays
// empty if the coroutine never gets that far.
asio::awaitable<void> collect_into(ChildProcess& child, Collected& result) {
  result = co_await collect_output(child);
}

using ExitWait = Result<std::uint32_t>;

asio::awaitable<void> wait_into(ChildProcess& child, ExitWait& result) {
  result = co_await child.wait();
}

// Waits for the end while reading and dropping whatever still comes through
// the pipe, so a tool that keeps writing cannot block on it.
asio::awaitable<ExitWait> wait_while_draining(ChildProcess& child, asio::readable_pipe& pipe) {
  using namespace asio::experimental::awaitable_operators;
  ExitWait result = std::uint32_t{0};
  // Whichever ends first cancels the other: a finished wait stops the drain, and a drain that ends
  // because the pipe closed or a read failed stops the wait.
  const auto first = co_await (wait_into(child, result) || drain_pipe(pipe));
  // Index 1 means the drain won and the wait was cancelled, so `result` does not hold the exit
  // code; the wait is done again, now with nothing left to read.
  if (first.index() == 1) result = co_await child.wait();
  co_return result;
}

enum class ReadStream { Stdout, Stderr };

using RunResult = Result<std::uint32_t, RunFailure>;

// Hands every piece of the stream to `watch` until its end. A read error
// ends the watch early; the tool then gets a broken pipe, never a full one.
asio::awaitable<void> watch_stream(asio::readable_pipe& pipe,
                                   const std::function<void(std::string_view)>& watch) {
  const Result<void> read = co_await read_to_end(pipe, watch);
  if (read) co_return;
  // Close errors are dropped; the watch ends either way.
  boost::system::error_code ignored;
  pipe.close(ignored);
}

asio::awaitable<RunResult> read_lines(ChildProcess& child, asio::readable_pipe& pipe,
                                      const std::function<void(std::string_view)>& handle_line,
                                      const std::function<bool()>& cancel_requested);

// The frame both line runners share. `cancel_requested` is asked after every
// line and at every pause of CANCEL_POLL_INTERVAL without one, before the
// exit poll: a download that keeps reporting progress must still stop. The
// other stream is discarded, or, with `watch_other`, read to its end and
// handed over piece by piece.
asio::awaitable<RunResult> run_line_tool(const ToolCommand& command, ReadStream stream,
                                         const std::function<void(std::string_view)>& handle_line,
                                         const std::function<bool()>& cancel_requested,
                                         const std::function<void(std::string_view)>& watch_other) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  // yt-dlp gets stderr piped and stdout discarded; FFmpeg, which passes watch_other, gets both
  // streams piped.
  const OutputMode other_mode = watch_other ? OutputMode::Pipe : OutputMode::Discard;
  const OutputMode stdout_mode = stream == ReadStream::Stdout ? OutputMode::Pipe : other_mode;
  const OutputMode stderr_mode = stream == ReadStream::Stderr ? OutputMode::Pipe : other_mode;
  auto child = ChildProcess::start(executor, command, stdout_mode, stderr_mode);
  if (!child) co_return spawn_failure(child.error());
  asio::readable_pipe& pipe =
      stream == ReadStream::Stdout ? *child->stdout_pipe() : *child->stderr_pipe();
  if (!watch_other) co_return co_await read_lines(*child, pipe, handle_line, cancel_requested);

  asio::readable_pipe& other =
      stream == ReadStream::Stdout ? *child->stderr_pipe() : *child->stdout_pipe();
  // Both sides run at once, and the lines' result comes back only after the other stream has also
  // ended or been closed, so neither pipe is left unread.
  co_return co_await (read_lines(*child, pipe, handle_line, cancel_requested) &&
                      watch_stream(other, watch_other));
}

asio::awaitable<RunResult> read_lines(ChildProcess& child, asio::readable_pipe& pipe,
                                      const std::function<void(std::string_view)>& handle_line,
                                      const std::function<bool()>& cancel_requested) {
  LineReader reader(pipe);
  bool read_failed = false;
  for (;;) {
    // The time-out is the cancel poll interval: a Timeout result means only a pause without a
    // complete line.
    const LineStatus status = co_await reader.next_line(CANCEL_POLL_INTERVAL);
    if (status == LineStatus::End) break;
    if (status == LineStatus::Error) {
      read_failed = true;
      // A read error or a line that is not valid UTF-8 stops the reading but not the tool; its
      // exit is still awaited below.
      break;
    }
    if (status == LineStatus::Line) handle_line(reader.line());
    if (cancel_requested && cancel_requested()) {
      // The child is waited for only when terminate succeeded, so it is reaped before the failure
      // is returned.
      if (child.terminate()) (void)co_await child.wait();
      co_return RunFailure{"cancelled"};
    }
    // After a line the next one is read at once; only a pause goes on to the exit poll.
    if (status == LineStatus::Line) continue;
    // A child that has already exited ends the run with its exit code, without waiting for the
    // stream's end; a failed poll is passed over.
    if (const auto polled = child.try_wait(); polled && *polled) co_return **polled;
  }

  ExitWait ended = std::uint32_t{0};
  // After a failed read the tool may still be writing, so the pipe is drained during the wait;
  // after the stream's end a plain wait is enough.
  if (read_failed)
    ended = co_await wait_while_draining(child, pipe);
  else
    ended = co_await child.wait();
  if (!ended) co_return wait_failure(ended.error());
  co_return *ended;
}

std::optional<std::string> megabytes_field(const std::optional<std::uint64_t>& bytes) {
  if (!bytes) return std::nullopt;
  return megabytes_text(*bytes);
}

// Lines that do not parse as yt-dlp progress are skipped; progress moves only when a percent was
// given, while the stage is set for every parsed line.
void handle_ytdlp_line(std::string_view task_id, std::string_view line, std::uint8_t range) {
  auto progress = parse_ytdlp_progress(line);
  if (!progress) return;
  if (progress->percent)
    registry::TASKS().update_progress(task_id, ytdlp_progress_value(*progress->percent, range));
  registry::TASKS().set_stage(task_id, "download", std::move(progress->speed),
                              megabytes_field(progress->downloaded_bytes),
                              megabytes_field(progress->total_bytes), std::move(progress->eta));
}

// The first output time FFmpeg reported, and when: the pace is measured from
// there, so that the tool's start-up (slow on a busy machine) does not pass
// for slow converting.
struct FirstReport {
  std::optional<std::uint64_t> out_time_us;
  std::chrono::steady_clock::time_point at;
};

void handle_ffmpeg_line(std::string_view task_id, std::string_view line,
                        std::optional<double> duration_s, std::uint8_t base, std::uint8_t max,
                        FirstReport& first) {
  const auto out_time_us = parse_out_time_us(line);
  if (!out_time_us) return;
  const auto now = std::chrono::steady_clock::now();
  // The first parsed report only fixes the reference point; its pace stays zero, so no time left
  // is given until out_time grows past it.
  if (!first.out_time_us) first = {out_time_us, now};
  ConversionPace pace;
  // Example: a first report of 2000000 us and now 12000000 us, five seconds later, give a pace of
  // 10 media seconds in 5 s.
  if (*out_time_us > *first.out_time_us)
    pace = {static_cast<double>(*out_time_us - *first.out_time_us) / 1000000.0, now - first.at};
  const auto progress = conversion_progress(*out_time_us, duration_s, base, max, pace);
  // Without a positive duration, neither progress nor stage is touched.
  if (!progress) return;
  registry::TASKS().update_progress(task_id, progress->value);
  std::optional<std::string> eta;
  if (progress->seconds_left) eta = std::to_string(*progress->seconds_left);
  registry::TASKS().set_stage(task_id, "convert", std::nullopt, std::nullopt, std::nullopt,
                              std::move(eta));
}

}  // namespace

asio::awaitable<Result<CollectedOutput, RunFailure>> run_with_timeout(ToolCommand command,
                                                                      std::chrono::seconds limit) {
  const auto executor = co_await asio::this_coro::executor;
  auto child = ChildProcess::start(executor, command, OutputMode::Pipe, OutputMode::Pipe);
  if (!child) co_return spawn_failure(child.error());
  asio::steady_timer deadline(executor);
  deadline.expires_after(limit);

  Collected collected;
  // Whichever of the collection and the deadline ends first cancels the other.
  auto [order, collect_error, deadline_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, collect_into(*child, collected), asio::deferred),
          deadline.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)collect_error;
  // The timer ended first without an error, so the limit passed; an aborted timer means this
  // coroutine itself was cancelled, and it falls through.
  if (order[0] == 1 && !deadline_error) {
    // Nobody waits for the answer any more: the tool and whatever it started
    // end now, and dropping `child` hands it to the reaper.
    child->terminate();
    co_return RunFailure{"process timed out"};
  }
  // An empty slot means the collection was stopped before it stored its outcome; that is reported
  // as a cancelled wait.
  if (!collected) co_return wait_failure(std::make_error_code(std::errc::operation_canceled));
  if (!*collected) co_return wait_failure(collected->error());
  const RawOutput& output = **collected;
  co_return CollectedOutput{text::utf8_lossy(output.stdout_bytes),
                            text::utf8_lossy(output.stderr_bytes), output.exit_code};
}

asio::awaitable<Result<std::uint32_t, RunFailure>> run_ytdlp(std::string task_id,
                                                             ToolCommand command,
                                                             std::uint8_t range) {
  // The handlers capture by reference; task_id and range live in this coroutine's frame, which
  // outlasts the awaited run.
  const std::function<void(std::string_view)> handle_line = [&](std::string_view line) {
    handle_ytdlp_line(task_id, line, range);
  };
  const std::function<bool()> cancel_requested = [&] {
    return registry::CANCELLED_TASKS().is_cancelled(task_id);
  };
  co_return co_await run_line_tool(command, ReadStream::Stderr, handle_line, cancel_requested, {});
}

asio::awaitable<Result<std::uint32_t, RunFailure>> run_ffmpeg(std::string task_id,
                                                              ToolCommand command,
                                                              std::optional<double> duration_s,
                                                              std::uint8_t base, std::uint8_t max) {
  // Shared across all lines of this run, so the pace is measured from the first report onward.
  FirstReport first;
  const std::function<void(std::string_view)> handle_line = [&](std::string_view line) {
    handle_ffmpeg_line(task_id, line, duration_s, base, max, first);
  };
  const std::function<bool()> cancel_requested = [&] {
    return registry::CANCELLED_TASKS().is_cancelled(task_id);
  };
  UnfinishedOutputWatch unfinished;
  // FFmpeg's stderr is not parsed for progress; its bytes only go to the unfinished-output watch.
  const std::function<void(std::string_view)> watch_errors = [&](std::string_view bytes) {
    unfinished.feed(bytes);
  };
  auto result = co_await run_line_tool(command, ReadStream::Stdout, handle_line, cancel_requested,
                                       watch_errors);
  // A torn output must not pass for a conversion that succeeded.
  if (result && *result == 0 && unfinished.seen()) co_return RunFailure{"output not finished"};
  co_return result;
}

}  // namespace korvella::tools
