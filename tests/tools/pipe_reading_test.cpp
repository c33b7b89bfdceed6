#include "tools/pipe_reading.hpp"

#include <boost/asio/this_coro.hpp>
#include <string>
#include <vector>

#include "tool_test_support.hpp"

namespace korvella::tools {
using namespace test;
namespace {
namespace asio = boost::asio;

struct Reading {
  Result<void> outcome;
  std::vector<std::string> chunks;
};

// Reads the descriptor (or, with -1, a pipe that was never opened) to its end.
asio::awaitable<Reading> read_all(int fd) {
  asio::readable_pipe pipe(co_await asio::this_coro::executor);
  if (fd >= 0) pipe.assign(fd);
  Reading reading;
  reading.outcome = co_await read_to_end(
      pipe, [&](std::string_view chunk) { reading.chunks.emplace_back(chunk); });
  co_return reading;
}

class PipeReadingTest : public ToolTest {};

// More than one read's worth: every piece comes through, in order, and the
// end of the stream is a success.
TEST_F(PipeReadingTest, HandsEveryPieceOverInOrderUntilTheEnd) {
  TestPipe pipe;
  std::string sent;
  for (int i = 0; sent.size() < 40000; ++i) sent += std::to_string(i) + ",";
  pipe.write(sent);
  pipe.close_writer();
  const Reading reading = run(read_all(pipe.release_reader()));
  EXPECT_TRUE(reading.outcome.has_value());
  EXPECT_GT(reading.chunks.size(), 1u);
  std::string received;
  for (const auto& chunk : reading.chunks) received += chunk;
  EXPECT_EQ(received, sent);
}

// A failing read is not the end of the stream: its error comes back.
TEST_F(PipeReadingTest, ReadErrorIsReturned) {
  const Reading reading = run(read_all(-1));
  ASSERT_TRUE(reading.outcome.has_error());
  EXPECT_EQ(reading.outcome.error(), std::errc::bad_file_descriptor);
  EXPECT_TRUE(reading.chunks.empty());
}

}  // namespace
}  // namespace korvella::tools
