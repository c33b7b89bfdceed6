#pragma once
// The three tool runners. Each starts its command, owns the child and its
// pipes, and releases them on every path; none spawns work of its own except
// the reaping of a child it abandons. A failure text never leaves the
// service: callers treat it like a non-zero exit status.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "result.hpp"
#include "tools/tool_command.hpp"

namespace korvella::tools {

// Longest wait for the next output line of a line runner; also how soon a
// cancellation or the end of the tool is noticed while it writes nothing.
inline constexpr std::chrono::milliseconds CANCEL_POLL_INTERVAL{200};

// Time limit of each metadata run.
inline constexpr std::chrono::seconds METADATA_TIMEOUT{90};

// Runs the command with both streams piped and collects everything until it
// ends. Fails with "process timed out" when `limit` (counted from the start)
// passes first; the tool's process group is then killed and the tool reaped.
boost::asio::awaitable<Result<CollectedOutput, RunFailure>> run_with_timeout(
    ToolCommand command, std::chrono::seconds limit);

// Runs a yt-dlp download, reading its standard error line by line: every
// progress line sets the task's stage ("download") and, with a percentage,
// its progress scaled to 0..range. Terminates the tool when the task's
// cancellation is seen and then fails with "cancelled".
boost::asio::awaitable<Result<std::uint32_t, RunFailure>> run_ytdlp(std::string task_id,
                                                                    ToolCommand command,
                                                                    std::uint8_t range);

// Runs an FFmpeg conversion with "-progress pipe:1", reading its standard
// output line by line: with a duration above 0, each output time sets the
// task's progress between base and max and its stage ("convert", and the
// wall-clock time left at the pace so far, once there is one). Its standard
// error is read too: when FFmpeg reports that it could not finish the output
// file yet exits with 0, the run fails with "output not finished". Cancelled
// like run_ytdlp: the tool's process group is killed and the run fails with
// "cancelled".
boost::asio::awaitable<Result<std::uint32_t, RunFailure>> run_ffmpeg(
    std::string task_id, ToolCommand command, std::optional<double> duration_s, std::uint8_t base,
    std::uint8_t max);

}  // namespace korvella::tools
