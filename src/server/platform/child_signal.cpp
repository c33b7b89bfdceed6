/*
 * Puts SIGCHLD back to its default action for the whole process, then unblocks it in the calling
 * thread's signal mask.
 */
#include "child_signal.hpp"

#include <signal.h>

namespace korvella::platform {

void restore_child_signal() noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGCHLD, &action, nullptr);
  // Unlike the action, the mask belongs to this thread only.
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGCHLD);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace korvella::platform
