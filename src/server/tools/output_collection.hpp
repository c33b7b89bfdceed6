#pragma once
// Collecting a child's whole output: both pipes read to their ends while its
// exit is awaited, all three at once so that neither pipe can fill up.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <system_error>

#include "result.hpp"
#include "tools/child_process.hpp"

namespace korvella::tools {

struct RawOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::uint32_t exit_code = 0;
};

// The child must have been started with both streams piped. The first read
// or wait error ends the collection and is returned. Cancellable.
boost::asio::awaitable<Result<RawOutput>> collect_output(ChildProcess& child);

}  // namespace korvella::tools
