/*
 * Gathers a finished child's stdout, stderr and exit code by running three coroutines side by side
 * in one parallel group: two pipe readers that append into the RawOutput and a wait that stores
 * the exit code. StopAtFirstFailure cancels the remaining branches as soon as one throws or
 * returns an error. The results are then examined in completion order, so the error reported is
 * the one that caused the stop.
 */
#include "tools/output_collection.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "tools/pipe_reading.hpp"

namespace korvella::tools {
namespace asio = boost::asio;

namespace {

asio::awaitable<Result<void>> read_into(asio::readable_pipe* pipe, std::string& bytes) {
  // A stream without a pipe counts as read, with nothing appended.
  if (!pipe) co_return Result<void>{};
  co_return co_await read_to_end(*pipe, [&bytes](std::string_view chunk) { bytes.append(chunk); });
}

asio::awaitable<Result<void>> wait_into(ChildProcess& child, std::uint32_t& exit_code) {
  const auto ended = co_await child.wait();
  // exit_code is written only when the wait succeeded.
  if (!ended) co_return ended.error();
  exit_code = *ended;
  co_return Result<void>{};
}

// The first branch that fails stops the other two.
struct StopAtFirstFailure {
  asio::cancellation_type_t operator()(const std::exception_ptr& thrown,
                                       const Result<void>& done) const noexcept {
    // A branch that succeeded lets the others run on, so on success the group ends only when all
    // three have.
    return thrown || !done ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

}  // namespace

asio::awaitable<Result<RawOutput>> collect_output(ChildProcess& child) {
  const auto executor = co_await asio::this_coro::executor;
  RawOutput output;
  auto [order, thrown_out, out, thrown_err, err, thrown_wait, waited] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, read_into(child.stdout_pipe(), output.stdout_bytes),
                         asio::deferred),
          asio::co_spawn(executor, read_into(child.stderr_pipe(), output.stderr_bytes),
                         asio::deferred),
          asio::co_spawn(executor, wait_into(child, output.exit_code), asio::deferred))
          .async_wait(StopAtFirstFailure{}, asio::use_awaitable);
  const std::exception_ptr thrown[] = {thrown_out, thrown_err, thrown_wait};
  const Result<void>* results[] = {&out, &err, &waited};
  // In the order they ended: what the others saw after being stopped is no
  // cause of the failure.
  for (const std::size_t branch : order) {
    // An exception from a branch is rethrown before any later branch's result is looked at.
    if (thrown[branch]) std::rethrow_exception(thrown[branch]);
    if (!*results[branch]) co_return results[branch]->error();
  }
  co_return output;
}

}  // namespace korvella::tools
