#pragma once
// SIGCHLD as the tool layer needs it.

namespace korvella::platform {

// Puts SIGCHLD back to its default action and unblocks it in the calling
// thread. A launcher may start us with it ignored, and then the kernel reaps
// our tools itself: their exit can no longer be waited for, and their ids may
// go to other processes while we still signal them. Call first in main,
// before any thread or child exists, so that every thread inherits the mask.
void restore_child_signal() noexcept;

}  // namespace korvella::platform
