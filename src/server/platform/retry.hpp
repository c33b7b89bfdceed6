#pragma once
// System calls that a signal may interrupt.
#include <cerrno>

namespace korvella::platform {

// Calls `call` again while it fails with EINTR; gives its last result.
template <class Call>
auto retry_on_eintr(Call call) {
  for (;;) {
    const auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

}  // namespace korvella::platform
