#include "tools/output_collection.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "tool_test_support.hpp"

namespace korvella::tools {
using namespace test;
namespace {
namespace asio = boost::asio;

// Collects the output of a tool whose standard output pipe is closed on our
// side before the collection starts, so that reading it fails at once; the
// tool is ended afterwards.
asio::awaitable<Result<RawOutput>> collect_with_stdout_closed(ToolCommand command) {
  const auto executor = co_await asio::this_coro::executor;
  auto child = ChildProcess::start(executor, command, OutputMode::Pipe, OutputMode::Pipe);
  if (!child) co_return child.error();
  boost::system::error_code ignored;
  child->stdout_pipe()->close(ignored);
  auto collected = co_await collect_output(*child);
  if (child->terminate()) (void)co_await child->wait();
  co_return collected;
}

class OutputCollectionTest : public ToolTest {};

// The first failure ends the collection: it does not wait for a tool that
// would run for HANG, and it reports the read error, not what the stopped
// stderr read and exit wait saw.
TEST_F(OutputCollectionTest, FirstFailureEndsTheCollectionAndIsReturned) {
  const auto started = std::chrono::steady_clock::now();
  const auto collected = run(collect_with_stdout_closed(
      test::scripted({"err:started", "sleep:" + std::to_string(HANG.count())})));
  EXPECT_LT(std::chrono::steady_clock::now() - started, SOON);
  ASSERT_TRUE(collected.has_error());
  EXPECT_EQ(collected.error(), std::errc::bad_file_descriptor);
}

}  // namespace
}  // namespace korvella::tools
