// korvella-service: the local media service without a window, for
// development, tests and benchmarks. It takes no options. SIGTERM, SIGINT and
// SIGHUP end it the way closing the window ends the program: its tools are
// killed and its temporary files removed first.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "platform/current_executable.hpp"
#include "service.hpp"

namespace fs = std::filesystem;

namespace {

// Blocked in every thread (the mask is inherited; tools get an empty one),
// so that only the waiting thread takes them.
sigset_t stop_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGTERM);
  ::sigaddset(&set, SIGINT);
  ::sigaddset(&set, SIGHUP);
  return set;
}

[[noreturn]] void end_on_signal(sigset_t set) {
  int sig = SIGTERM;
  while (::sigwait(&set, &sig) != 0) {
  }
  korvella::shutdown_service();
  // Ended by the signal, as a caller expects of a terminated service.
  ::signal(sig, SIG_DFL);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace

int main() {
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(end_on_signal, set).detach();

  const auto exe = korvella::platform::current_executable();
  fs::path exe_dir = exe ? exe->parent_path() : fs::path();
  fs::path res_dir = exe_dir;
  if (res_dir.empty()) {
    std::error_code ec;
    res_dir = fs::current_path(ec);
    if (ec) res_dir.clear();
  }
  korvella::start_server(std::move(res_dir), std::move(exe_dir));
  return 1;
}
