#pragma once
// Reading a child's output pipe to its end, the one loop every reader of a
// whole stream goes through.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <functional>
#include <string_view>

#include "result.hpp"

namespace korvella::tools {

using ChunkHandler = std::function<void(std::string_view)>;

// Hands every piece read to `on_chunk`, in order, until the stream ends:
// success at its end, otherwise the read error (operation_aborted when the
// awaiting coroutine is cancelled). Bytes that came with an error are handed
// over before it is returned.
boost::asio::awaitable<Result<void>> read_to_end(boost::asio::readable_pipe& pipe,
                                                 ChunkHandler on_chunk);

// Reads and drops everything until the pipe ends or fails; cancellable.
boost::asio::awaitable<void> drain_pipe(boost::asio::readable_pipe& pipe);

}  // namespace korvella::tools
