/*
 * Tests LineReader over pipes. Lines split on a line feed with one preceding carriage return
 * removed, and invalid UTF-8 ends reading with Error, keeping the earlier lines. A wait that runs
 * out keeps the partial line, and each wait is bounded. Each coroutine wraps a raw descriptor from
 * TestPipe in an asio readable_pipe on the running executor. It then calls next_line with a
 * timeout and reads the text from line() after each Line status.
 */
#include "tools/line_reader.hpp"

#include <boost/asio/this_coro.hpp>
#include <string>
#include <vector>

#include "tool_test_support.hpp"

namespace korvella::tools {
using namespace test;
namespace {
namespace asio = boost::asio;

// last starts at Timeout, a status the loop never breaks on, and is reset to Timeout when a repeat
// call disagrees, so Timeout here flags a reader that did not keep its final status.
struct ReadResult {
  std::vector<std::string> lines;
  LineStatus last = LineStatus::Timeout;
};

// Reads lines until End or Error.
asio::awaitable<ReadResult> read_all_lines(int fd) {
  asio::readable_pipe pipe(co_await asio::this_coro::executor, fd);
  tools::LineReader reader(pipe);
  ReadResult result;
  for (;;) {
    // The 5 s bound is never reached: every case closes the writer first, so the loop ends on End
    // or Error.
    result.last = co_await reader.next_line(std::chrono::seconds(5));
    if (result.last != LineStatus::Line) break;
    result.lines.push_back(reader.line());
  }
  // Further calls keep giving the final status.
  if (co_await reader.next_line(std::chrono::milliseconds(10)) != result.last)
    result.last = LineStatus::Timeout;
  co_return result;
}

class LineReaderTest : public ToolTest {};

TEST_F(LineReaderTest, SplitsLines) {
  // 8191 bytes put the next byte last in a read, so the CR/LF pair and the two-byte character
  // below are split across reads.
  const std::string a8191(8191, 'a');
  // Longer than one read, so the reader must put this line together from several reads.
  const std::string long_line(20000, 'z');
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
    LineStatus last;
  } cases[] = {
      {"", {}, LineStatus::End},
      {"a\nb\n", {"a", "b"}, LineStatus::End},
      {"a\r\nb", {"a", "b"}, LineStatus::End},  // last line without a line feed
      {"\n\n", {"", ""}, LineStatus::End},
      {"a\r\r\n", {"a\r"}, LineStatus::End},  // one carriage return only
      {"a\rb\n", {"a\rb"}, LineStatus::End},
      {"x\r", {"x\r"}, LineStatus::End},  // no line feed, nothing stripped
      {long_line + "\nend\n", {long_line, "end"}, LineStatus::End},
      {a8191 + "\r\n", {a8191}, LineStatus::End},  // CR ends one read, LF starts the next
      {a8191 + "\xc3\xa9\n",
       {a8191 + "\xc3\xa9"},
       LineStatus::End},  // a character split across reads
      {"caf\xc3\xa9 \xe2\x82\xac\n", {"caf\xc3\xa9 \xe2\x82\xac"}, LineStatus::End},
      {"ok\n\xff\nafter\n", {"ok"}, LineStatus::Error},
      {"ok\n\xc3\n", {"ok"}, LineStatus::Error},          // truncated sequence
      {"ok\n\xed\xa0\x80\n", {"ok"}, LineStatus::Error},  // surrogate
      {"ok\nbad\xc0\xaf", {"ok"}, LineStatus::Error},     // overlong, as the last line
  };
  // Each case writes all its bytes and closes the writer before reading; the largest case, about
  // 20 KB, fits in a pipe's buffer, so the write does not block.
  for (const auto& c : cases) {
    TestPipe pipe;
    pipe.write(c.bytes);
    pipe.close_writer();
    const auto result = run(read_all_lines(pipe.release_reader()));
    // substr keeps failure messages short for the long inputs.
    EXPECT_EQ(result.lines, c.lines) << c.bytes.substr(0, 40);
    EXPECT_EQ(result.last, c.last) << c.bytes.substr(0, 40);
  }
}

// A wait that runs out keeps the bytes of the unfinished line.
asio::awaitable<std::vector<std::string>> partial_line_across_timeouts(TestPipe& test_pipe) {
  asio::readable_pipe pipe(co_await asio::this_coro::executor, test_pipe.release_reader());
  tools::LineReader reader(pipe);
  std::vector<std::string> events;
  auto step = [&](LineStatus status) {
    events.push_back(status == LineStatus::Line      ? "line:" + reader.line()
                     : status == LineStatus::Timeout ? "timeout"
                     : status == LineStatus::End     ? "end"
                                                     : "error");
  };
  // Neither PG:1 nor the 0|2 that follows brings a line feed, so both waits time out while the
  // reader keeps PG:10|2.
  test_pipe.write("PG:1");
  step(co_await reader.next_line(std::chrono::milliseconds(50)));
  test_pipe.write("0|2");
  step(co_await reader.next_line(std::chrono::milliseconds(50)));
  test_pipe.write("0|a|b\r\nPG:");
  // The CR/LF completes PG:10|20|a|b with the CR dropped; PG: stays buffered, and the next wait
  // times out.
  step(co_await reader.next_line(std::chrono::milliseconds(50)));
  step(co_await reader.next_line(std::chrono::milliseconds(50)));
  test_pipe.write("2|2|a|b\n");
  test_pipe.close_writer();
  // With the writer closed, the rest of the input gives PG:2|2|a|b and then End.
  step(co_await reader.next_line(std::chrono::milliseconds(50)));
  step(co_await reader.next_line(std::chrono::milliseconds(50)));
  co_return events;
}

TEST_F(LineReaderTest, TimeoutKeepsPartialLine) {
  TestPipe pipe;
  const auto events = run(partial_line_across_timeouts(pipe));
  const std::vector<std::string> expected{"timeout", "timeout",         "line:PG:10|20|a|b",
                                          "timeout", "line:PG:2|2|a|b", "end"};
  EXPECT_EQ(events, expected);
}

// Times one next_line call, bounded at 200 ms, on a pipe whose writer stays open.
asio::awaitable<std::chrono::steady_clock::duration> time_one_timeout(int fd, LineStatus& status) {
  asio::readable_pipe pipe(co_await asio::this_coro::executor, fd);
  tools::LineReader reader(pipe);
  const auto start = std::chrono::steady_clock::now();
  status = co_await reader.next_line(std::chrono::milliseconds(200));
  co_return std::chrono::steady_clock::now() - start;
}

// Unbounded, the wait would last as long as the writer keeps the pipe open.
TEST_F(LineReaderTest, WaitIsBounded) {
  TestPipe pipe;
  // The TestPipe's writer is still open, so no End can arrive, and the partial line keeps the
  // reader waiting.
  pipe.write("no line feed yet");
  tools::LineStatus status = LineStatus::Line;
  const auto waited = run(time_one_timeout(pipe.release_reader(), status));
  EXPECT_EQ(status, LineStatus::Timeout);
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  // The wait must last at least its bound and end well before SOON.
  EXPECT_LT(waited, SOON);
}

}  // namespace
}  // namespace korvella::tools
