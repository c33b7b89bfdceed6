// korvella-service: the local media service without a window, for
// development, tests and benchmarks. SIGTERM, SIGINT and SIGHUP end it the
// way closing the window ends the program: its tools are killed and its
// temporary files removed first.
//
//   korvella-service [--allow-origin ORIGIN]...
//
// --allow-origin admits the page served from ORIGIN (the development server,
// the browser tests) beside the app's own origin.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "http/origin_policy.hpp"
#include "platform/child_signal.hpp"
#include "platform/current_executable.hpp"
#include "result.hpp"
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

constexpr std::string_view ALLOW_ORIGIN = "--allow-origin";
constexpr int USAGE_EXIT = 2;

// The origins to admit beside the app's, or why the arguments are refused.
korvella::Result<std::vector<std::string>, std::string> parse_arguments(int argc, char** argv) {
  std::vector<std::string> origins;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string_view origin;
    if (arg == ALLOW_ORIGIN) {
      if (i + 1 == argc) return std::string("--allow-origin needs an origin");
      origin = argv[++i];
    } else if (arg.starts_with(ALLOW_ORIGIN) && arg[ALLOW_ORIGIN.size()] == '=') {
      origin = arg.substr(ALLOW_ORIGIN.size() + 1);
    } else {
      return "unknown argument \"" + std::string(arg) + "\"";
    }
    // Checked here, where a typing error can still be told: in the service
    // it would only never match.
    if (const auto form = korvella::http::check_origin_form(origin); !form)
      return "--allow-origin \"" + std::string(origin) + "\": " + form.error();
    origins.emplace_back(origin);
  }
  return origins;
}

}  // namespace

int main(int argc, char** argv) {
  korvella::platform::restore_child_signal();
  auto origins = parse_arguments(argc, argv);
  if (!origins) {
    std::fprintf(stderr,
                 "korvella-service: %s\nusage: korvella-service [--allow-origin ORIGIN]...\n",
                 origins.error().c_str());
    return USAGE_EXIT;
  }

  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(end_on_signal, set).detach();

  fs::path exe_dir = korvella::platform::current_executable_dir().value_or(fs::path());
  fs::path res_dir = exe_dir;
  if (res_dir.empty()) {
    std::error_code ec;
    res_dir = fs::current_path(ec);
    if (ec) res_dir.clear();
  }
  korvella::ServiceOptions options;
  options.extra_origins = std::move(*origins);
  korvella::start_server(std::move(res_dir), std::move(exe_dir), std::move(options));
  return 1;
}
