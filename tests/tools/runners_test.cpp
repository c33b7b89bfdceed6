#include "tools/runners.hpp"

#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <string>

#include "registry/cancel_registry.hpp"
#include "registry/task_registry.hpp"
#include "tool_test_support.hpp"

namespace korvella::tools {
using namespace test;
namespace {
namespace asio = boost::asio;
using Outcome = Result<std::uint32_t, RunFailure>;
using Text = std::optional<std::string>;

std::string describe(const Outcome& outcome) {
  if (outcome) return "exit " + std::to_string(*outcome);
  return "failure: " + outcome.error().text;
}

struct Stage {
  int progress;
  std::string phase;
  Text speed, downloaded, total, eta;
  friend bool operator==(const Stage&, const Stage&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Stage& s) {
    auto text = [](const Text& t) { return t ? '"' + *t + '"' : std::string("null"); };
    return out << "{" << s.progress << ", " << s.phase << ", " << text(s.speed) << ", "
               << text(s.downloaded) << ", " << text(s.total) << ", " << text(s.eta) << "}";
  }
};

Stage stage_of(const std::string& task_id) {
  const auto record = registry::TASKS().find_task(task_id);
  if (!record) return Stage{-1, "<no task>", {}, {}, {}, {}};
  return Stage{record->progress,   record->phase, record->speed,
               record->downloaded, record->total, record->eta};
}

class RunnersTest : public ToolTest {
 protected:
  std::string task_ = registry::TASKS().create_task();
};

// ---- run_ytdlp -----------------------------------------------------------

TEST_F(RunnersTest, YtdlpProgressLines) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // written to stderr
    Stage expected;
  } cases[] = {
      {"half",
       {"PG:1048576|2097152|1.0MiB/s|3"},
       {35, "download", "1.0MiB/s", "1.0 MB", "2.0 MB", "3"}},
      // 150 % with range 70 gives 105, which the registry caps.
      {"above total",
       {"PG:3145728|2097152|2.0MiB/s|NA"},
       {100, "download", "2.0MiB/s", "3.0 MB", "2.0 MB", {}}},
      {"all NA", {"PG:NA|NA|NA|NA"}, {0, "download", {}, {}, {}, {}}},
      {"total 0", {"PG:5|0|NA|1"}, {0, "download", {}, "0.0 MB", "0.0 MB", "1"}},
      // Several downloads in one run: progress keeps its peak, texts follow.
      {"restarts",
       {"PG:50|100|a|1", "PG:100|100|b|0", "PG:10|100|c|9"},
       {70, "download", "c", "0.0 MB", "0.0 MB", "9"}},
      {"other lines",
       {"[download] Destination: x.m4a", "pg:1|2|3|4", "ERROR: nothing"},
       {0, "convert", "s", "d", "t", "e"}},
  };
  for (const auto& c : cases) {
    const std::string task = registry::TASKS().create_task();
    registry::TASKS().set_stage(task, "convert", "s", "d", "t", "e");
    std::vector<std::string> actions;
    for (const auto& line : c.lines) actions.push_back("err:" + line);
    actions.push_back("out:PG:4|4|stdout|is discarded");
    const auto outcome = run(tools::run_ytdlp(task, test::scripted(actions), 70));
    EXPECT_EQ(describe(outcome), "exit 0") << c.name;
    EXPECT_EQ(stage_of(task), c.expected) << c.name;
  }
}

TEST_F(RunnersTest, YtdlpReturnsExitStatusUnjudged) {
  const auto outcome =
      run(tools::run_ytdlp(task_, test::scripted({"err:ERROR: unavailable", "exit:3"}), 100));
  EXPECT_EQ(describe(outcome), "exit 3");
}

// A download that keeps reporting is stopped at its next line, not only at a
// pause of 200 ms, which a flowing download never makes.
TEST_F(RunnersTest, YtdlpBurstIsCancelledAtTheNextLine) {
  registry::CANCELLED_TASKS().request_cancel(task_);
  const auto outcome = run(tools::run_ytdlp(
      task_,
      tools::ToolCommand{test::fakes_dir() / "line-burst", {"8", "0.04", "PG:{i}|7|1.0MiB/s|1"}},
      70));
  EXPECT_EQ(describe(outcome), "failure: cancelled");
  EXPECT_LT(stage_of(task_).progress, 70);  // stopped before the last line
}

// A silent download is terminated with its whole process group at the next
// 200 ms pause after the cancellation, long before it would end by itself.
TEST_F(RunnersTest, YtdlpCancelTerminatesSilentDownload) {
  const auto pid_file = dir_ / "pid";
  const auto grandchild_file = dir_ / "grandchild";
  const std::string hang = std::to_string(HANG.count());
  auto pending =
      start(tools::run_ytdlp(task_,
                             test::scripted({"pidfile:" + pid_file.string(),
                                             "sleeper:" + hang + ":" + grandchild_file.string(),
                                             "err:PG:10|100|1.0MiB/s|9", "sleep:" + hang}),
                             70));
  ASSERT_TRUE(test::wait_until([&] { return stage_of(task_).progress == 7; }, GIVE_UP));
  const long pid = test::read_pid_file(pid_file);
  const long grandchild = test::read_pid_file(grandchild_file);
  const auto asked = std::chrono::steady_clock::now();
  registry::CANCELLED_TASKS().request_cancel(task_);
  ASSERT_EQ(pending.wait_for(SOON), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, SOON);
  EXPECT_EQ(describe(pending.get()), "failure: cancelled");
  EXPECT_TRUE(registry::CANCELLED_TASKS().is_cancelled(
      task_));  // the job's fail_task clears it, not the runner
  EXPECT_EQ(test::process_state(pid), std::nullopt);
  EXPECT_TRUE(
      test::wait_until([&] { return test::process_state(grandchild).value_or('Z') == 'Z'; }, SOON));
}

// The tool has ended but a grandchild keeps its stream open: the exit poll
// at the first pause returns the status, not the stream's end when the
// grandchild goes. (Timed from the grandchild's start: starting the tool may
// take seconds on a busy machine.)
TEST_F(RunnersTest, ExitSeenWhileGrandchildHoldsStream) {
  const auto grandchild_file = dir_ / "grandchild";
  auto pending = start(tools::run_ytdlp(
      task_,
      test::scripted({"sleeper:" + std::to_string(HANG.count()) + ":" + grandchild_file.string(),
                      "err:PG:50|100|a|b", "exit:3"}),
      100));
  const long grandchild = test::read_pid_file(grandchild_file);
  const bool ended = pending.wait_for(SOON) == std::future_status::ready;
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
  ASSERT_TRUE(ended) << "the runner waited for the stream";
  EXPECT_EQ(describe(pending.get()), "exit 3");
  EXPECT_EQ(stage_of(task_).progress, 50);
}

// A line that is not UTF-8 ends the reading; the rest of the stream is
// drained (here far more than a pipe holds) and the exit status decides.
TEST_F(RunnersTest, YtdlpInvalidLineEndsReading) {
  const auto outcome = run(tools::run_ytdlp(
      task_,
      test::scripted({"err:PG:10|100|a|b", "err:bad \\xff line", "err:PG:50|100|c|d",
                      "flooderr:1000000", "err:PG:90|100|e|f", "exit:4"}),
      70));
  EXPECT_EQ(describe(outcome), "exit 4");
  EXPECT_EQ(stage_of(task_), (Stage{7, "download", "a", "0.0 MB", "0.0 MB", "b"}));
}

// ---- run_ffmpeg ----------------------------------------------------------

// One output time, or several at once: no pace yet, so no time left, except
// when no media time is left at all.
TEST_F(RunnersTest, FfmpegProgressLines) {
  struct Case {
    const char* name;
    std::optional<double> duration;
    std::uint8_t base;
    std::vector<std::string> lines;  // written to stdout
    Stage expected;
  } cases[] = {
      {"half",
       10.0,
       72,
       {"frame=1", "out_time_us=5000000", "progress=continue"},
       {86, "convert", {}, {}, {}, {}}},
      {"upload range", 10.0, 5, {"out_time_us=5000000"}, {53, "convert", {}, {}, {}, {}}},
      {"beyond duration",
       10.0,
       72,
       {"out_time_us=25000000", "progress=end"},
       {100, "convert", {}, {}, {}, "0"}},
      {"unreadable times",
       10.0,
       72,
       {"out_time_us=N/A", "out_time_us=-5", " out_time_us=1"},
       {5, "download", "s", "d", "t", "e"}},
      {"no duration",
       std::nullopt,
       72,
       {"out_time_us=5000000"},
       {5, "download", "s", "d", "t", "e"}},
      {"zero duration", 0.0, 72, {"out_time_us=5000000"}, {5, "download", "s", "d", "t", "e"}},
      {"negative duration", -3.0, 72, {"out_time_us=5000000"}, {5, "download", "s", "d", "t", "e"}},
  };
  for (const auto& c : cases) {
    const std::string task = registry::TASKS().create_task();
    registry::TASKS().update_progress(task, 5);
    registry::TASKS().set_stage(task, "download", "s", "d", "t", "e");
    std::vector<std::string> actions{"err:out_time_us=9000000"};  // no progress from stderr
    for (const auto& line : c.lines) actions.push_back("out:" + line);
    const auto outcome =
        run(tools::run_ffmpeg(task, test::scripted(actions), c.duration, c.base, 100));
    EXPECT_EQ(describe(outcome), "exit 0") << c.name;
    EXPECT_EQ(stage_of(task), c.expected) << c.name;
  }
}

// The pace counts from FFmpeg's first report, not from the start of the
// media: here the first report comes at 90 s of 100, and the next second of
// media takes about 3 s, so about 9 x 3 s are left. Counted from zero, 91 s
// of media in 3 s would leave under a second.
TEST_F(RunnersTest, FfmpegPaceCountsFromTheFirstReport) {
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = run(tools::run_ffmpeg(
      task_, test::scripted({"out:out_time_us=90000000", "sleep:3", "out:out_time_us=91000000"}),
      100.0, 5, 100));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(describe(outcome), "exit 0");
  const Stage stage = stage_of(task_);
  EXPECT_EQ(stage.progress, 91);
  // Between the two reports at least a second passed (their 3 s apart, less
  // what load delays the first), at most the whole run.
  ASSERT_TRUE(stage.eta) << "no pace after " << took << " s";
  const long eta = std::stol(*stage.eta);
  EXPECT_GE(eta, 9);
  EXPECT_LE(eta, 9 * took + 1);
}

// A cancelled conversion ends like a cancelled download: the whole process
// group at the next line or pause, whether the tool writes or keeps silent.
TEST_F(RunnersTest, FfmpegCancelKillsTheConversionGroup) {
  struct Case {
    const char* name;
    std::vector<std::string> after_start;  // after its pid files and one line
  } cases[] = {
      {"silent", {}},
      {"writing",
       {"floodout:100000", "sleep:0.1", "floodout:100000", "sleep:0.1", "floodout:100000"}},
  };
  const std::string hang = std::to_string(HANG.count());
  for (const auto& c : cases) {
    const std::string task = registry::TASKS().create_task();
    const auto pid_file = dir_ / (std::string(c.name) + ".pid");
    const auto grandchild_file = dir_ / (std::string(c.name) + ".grandchild");
    std::vector<std::string> actions{"pidfile:" + pid_file.string(),
                                     "sleeper:" + hang + ":" + grandchild_file.string(),
                                     "out:out_time_us=1000000"};
    actions.insert(actions.end(), c.after_start.begin(), c.after_start.end());
    actions.push_back("sleep:" + hang);
    auto pending = start(tools::run_ffmpeg(task, test::scripted(actions), 2.0, 5, 100));
    ASSERT_TRUE(test::wait_until([&] { return stage_of(task).progress == 53; }, GIVE_UP)) << c.name;
    const long pid = test::read_pid_file(pid_file);
    const long grandchild = test::read_pid_file(grandchild_file);
    const auto asked = std::chrono::steady_clock::now();
    registry::CANCELLED_TASKS().request_cancel(task);
    ASSERT_EQ(pending.wait_for(SOON), std::future_status::ready) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, SOON) << c.name;
    EXPECT_EQ(describe(pending.get()), "failure: cancelled") << c.name;
    EXPECT_EQ(test::process_state(pid), std::nullopt) << c.name;
    EXPECT_TRUE(test::wait_until(
        [&] { return test::process_state(grandchild).value_or('Z') == 'Z'; }, SOON))
        << c.name;
  }
}

// FFmpeg 5 exits with 0 when the end of its output cannot be written (a
// full disk): what it says on standard error decides.
TEST_F(RunnersTest, FfmpegUnfinishedOutputFails) {
  const std::string trailer =
      "err:Error writing trailer of /t/converted.m4a: No space left on device";
  const std::string closing = "err:Error closing file /t/converted.m4a: No space left on device";
  struct Case {
    const char* name;
    std::vector<std::string> actions;
    const char* expected;
  } cases[] = {
      {"trailer not written",
       {"out:out_time_us=1000000", trailer, closing, "exit:0"},
       "failure: output not finished"},
      {"file not closed", {closing, "exit:0"}, "failure: output not finished"},
      {"newer form with a prefix",
       {"err:[out#0/mp3 @ 0x5581] Error writing trailer: I/O error", "exit:0"},
       "failure: output not finished"},
      {"report after a flood",
       {"flooderr:1000000", "rawerr:\\xff\\xfe", trailer, "exit:0"},
       "failure: output not finished"},
      {"report split between writes",
       {"rawerr:Error writing tr", "sleep:0.3", "err:ailer of x: EIO", "exit:0"},
       "failure: output not finished"},
      {"failed anyway", {trailer, "exit:1"}, "exit 1"},
      // A damaged input still converts: its decoder errors are no failure.
      {"decoder errors",
       {"err:[mp3float @ 0x55d1] big_values too big", "err:Error while decoding stream #0:0",
        "exit:0"},
       "exit 0"},
      {"much error output", {"flooderr:1000000", "out:out_time_us=1000000", "exit:0"}, "exit 0"},
  };
  for (const auto& c : cases) {
    const auto outcome = run(tools::run_ffmpeg(task_, test::scripted(c.actions), 2.0, 5, 100));
    EXPECT_EQ(describe(outcome), c.expected) << c.name;
  }
}

// ---- run_with_timeout ----------------------------------------------------

TEST_F(RunnersTest, CollectsBothStreams) {
  struct Case {
    const char* name;
    std::vector<std::string> actions;
    std::string out, err;
    std::uint32_t exit_code;
  } cases[] = {
      {"silent", {}, "", "", 0},
      {"both", {"out:one", "err:two", "rawout:three", "exit:2"}, "one\nthree", "two\n", 2},
      {"invalid bytes",
       {"rawout:a\\xffb", "rawerr:\\xc3("},
       "a\xef\xbf\xbd"
       "b",
       "\xef\xbf\xbd(",
       0},
  };
  for (const auto& c : cases) {
    const auto result = run(tools::run_with_timeout(test::scripted(c.actions), METADATA_TIMEOUT));
    ASSERT_TRUE(result.has_value()) << c.name;
    const auto& output = *result;
    EXPECT_EQ(output.stdout_text, c.out) << c.name;
    EXPECT_EQ(output.stderr_text, c.err) << c.name;
    EXPECT_EQ(output.exit_code, c.exit_code) << c.name;
  }
}

// Both pipes are read at once: a tool filling stderr before it writes
// stdout cannot block.
TEST_F(RunnersTest, CollectsLargeOutputs) {
  const auto result = run(tools::run_with_timeout(
      test::scripted({"flooderr:1000000", "floodout:1000000", "flooderr:1000000"}),
      METADATA_TIMEOUT));
  ASSERT_TRUE(result.has_value());
  const auto& output = *result;
  EXPECT_EQ(output.stdout_text.size(), 1000000u);
  EXPECT_EQ(output.stderr_text.size(), 2000000u);
}

// Past its limit a run fails at once, and the tool ends with everything it
// started: nobody would ever read what it still has to say. (A shell, which
// has written its files well within the limit also on a busy machine.)
TEST_F(RunnersTest, TimedOutRunEndsItsProcessGroup) {
  const auto pid_file = dir_ / "pid";
  const auto grandchild_file = dir_ / "grandchild";
  constexpr auto LIMIT = 3s;
  const auto start = std::chrono::steady_clock::now();
  const auto result = run(tools::run_with_timeout(
      tools::ToolCommand{"/bin/sh",
                         {"-c", "echo $$ > '" + pid_file.string() + "'; sleep " +
                                    std::to_string(HANG.count()) + " & echo $! > '" +
                                    grandchild_file.string() + "'; wait"}},
      LIMIT));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().text, "process timed out");
  EXPECT_GE(took, LIMIT);
  EXPECT_LT(took, LIMIT + SOON);
  const long pid = test::read_pid_file(pid_file);
  const long grandchild = test::read_pid_file(grandchild_file);
  ASSERT_GT(pid, 0);
  ASSERT_GT(grandchild, 0);
  // Reaped by the service; the grandchild, not its child, at most a zombie.
  EXPECT_TRUE(test::wait_until([&] { return !test::process_state(pid); }, SOON))
      << "state " << test::process_state(pid).value_or('?');
  EXPECT_TRUE(
      test::wait_until([&] { return test::process_state(grandchild).value_or('Z') == 'Z'; }, SOON));
}

// ---- a runner dropped part-way --------------------------------------------

asio::awaitable<std::string> ytdlp_raced_against(tools::ToolCommand command, std::string task,
                                                 std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  const auto first = co_await (run_ytdlp(std::move(task), std::move(command), 70) ||
                               timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0 ? "runner ended" : "timer ended";
}

// The tool runs until the test lets it go on, then writes more than a pipe
// holds: whoever keeps its pipe drains it and reaps the tool.
TEST_F(RunnersTest, DroppedRunnerLeavesToolRunningAndReapsIt) {
  const auto pid_file = dir_ / "pid";
  const auto go_file = dir_ / "go";
  const auto first = run(ytdlp_raced_against(
      test::scripted({"pidfile:" + pid_file.string(), "waitfor:" + go_file.string(),
                      "flooderr:500000", "exit:0"}),
      task_, 300ms));
  EXPECT_EQ(first, "timer ended");
  const long pid = test::read_pid_file(pid_file);
  ASSERT_GT(pid, 0);
  const auto state = test::process_state(pid);
  EXPECT_TRUE(state && *state != 'Z') << "the tool must go on running";
  std::ofstream(go_file).close();
  EXPECT_TRUE(test::wait_until([&] { return !test::process_state(pid); }, GIVE_UP))
      << "state " << test::process_state(pid).value_or('?');
}

}  // namespace
}  // namespace korvella::tools
