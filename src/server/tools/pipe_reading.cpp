/*
 * Reads a pipe in 8192-byte pieces until end of stream and passes each piece to a handler;
 * drain_pipe is the same loop with no handler and its result dropped.
 */
#include "tools/pipe_reading.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <system_error>
#include <utility>

namespace korvella::tools {
namespace asio = boost::asio;

asio::awaitable<Result<void>> read_to_end(asio::readable_pipe& pipe, ChunkHandler on_chunk) {
  std::array<char, 8192> buffer;
  for (;;) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // An empty handler is allowed and skips the hand-over.
    if (n > 0 && on_chunk) on_chunk(std::string_view(buffer.data(), n));
    if (ec == asio::error::eof) co_return Result<void>{};
    if (ec) co_return std::error_code(ec);
  }
}

asio::awaitable<void> drain_pipe(asio::readable_pipe& pipe) {
  (void)co_await read_to_end(pipe, {});
}

}  // namespace korvella::tools
