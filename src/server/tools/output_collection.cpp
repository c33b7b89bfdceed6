#include "tools/output_collection.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace korvella::tools {
namespace asio = boost::asio;

namespace {

asio::awaitable<void> read_to_end(asio::readable_pipe* pipe, std::string& bytes) {
  if (!pipe) co_return;
  std::array<char, 8192> buffer;
  for (;;) {
    auto [ec, n] =
        co_await pipe->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    bytes.append(buffer.data(), n);
    if (ec == asio::error::eof) co_return;
    if (ec) throw boost::system::system_error(ec);
  }
}

asio::awaitable<void> wait_for_exit(ChildProcess& child, std::uint32_t& exit_code) {
  const auto ended = co_await child.wait();
  if (!ended) throw std::system_error(ended.error());
  exit_code = *ended;
}

}  // namespace

asio::awaitable<Result<RawOutput>> collect_output(ChildProcess& child) {
  using namespace asio::experimental::awaitable_operators;
  RawOutput output;
  std::error_code error;
  try {
    co_await (read_to_end(child.stdout_pipe(), output.stdout_bytes) &&
              read_to_end(child.stderr_pipe(), output.stderr_bytes) &&
              wait_for_exit(child, output.exit_code));
  } catch (const boost::system::system_error& e) {
    error = e.code();
  } catch (const std::system_error& e) {
    error = e.code();
  }
  if (error) co_return error;
  co_return output;
}

}  // namespace korvella::tools
