/*
 * Starts the desktop program. run_desktop_app gives the host the dialog and service plugins, a
 * setup hook and shutdown_service as its exit hook. It then builds the app context on its own 8
 * MiB thread and hands the context to the host. One ServiceWatch is shared by the service plugin
 * and the detached service thread, which reports through it whether the service listens or has
 * stopped. Each start-up failure goes through stop, which ends the process with status 101 and
 * runs no destructors.
 */
#include "desktop_app.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "platform/current_executable.hpp"
#include "platform/os_error.hpp"
#include "save_dialog.hpp"
#include "service.hpp"

namespace korvella::desktop {

namespace {

constexpr int STARTUP_FAILURE = 101;

[[noreturn]] void stop(const std::string& message) {
  // std::_Exit does not flush stdio, so pending stdout is written first; the error message then
  // goes out last on stderr.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::_Exit(STARTUP_FAILURE);
}

struct ContextJob {
  std::optional<AssetProvider> assets;
  // The job starts as a failure, so a thread that ends through an exception that is not a
  // std::exception still leaves an error to report.
  Result<AppContext, std::string> context{boost::system::in_place_error, "unknown failure"};
};

void* build_context(void* data) {
  auto& job = *static_cast<ContextJob*>(data);
  pthread_setname_np(pthread_self(), "app-context");
  // Every exception is caught here, so none leaves the thread function; each one becomes the job's
  // result.
  try {
    job.context = build_app_context(std::move(*job.assets));
  } catch (const std::exception& e) {  // e.g. out of memory
    job.context = std::string(e.what());
  } catch (...) {
    // The job keeps its "unknown failure".
  }
  return nullptr;
}

}  // namespace

AppContext build_app_context_on_thread(AssetProvider assets) {
  // The job lives on this stack frame; the thread may use it because the join below waits for the
  // thread before the frame is left.
  ContextJob job{std::move(assets)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // If the stack size cannot be set, pthread_create is skipped; either error reaches stop, and the
  // attributes are destroyed in both cases.
  int error = pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
  pthread_t thread;
  if (error == 0) error = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (error != 0) {
    stop("unable to create thread with 8MiB stack: " +
         platform::os_error_text(std::error_code(error, std::system_category())));
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    stop("the generated application context failed during creation: " + job.context.error());
  }
  // The join has completed, so the context is no longer touched by the other thread when it is
  // moved out.
  return std::move(*job.context);
}

std::filesystem::path resolve_res_dir(const PathResolver& paths) {
  if (auto dir = paths.resource_dir()) return *dir;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // If the current directory cannot be read either, the result is an empty path, not an error.
  return ec ? std::filesystem::path() : cwd;
}

std::filesystem::path resolve_exe_dir() {
  return platform::current_executable_dir().value_or(std::filesystem::path());
}

void service_thread_main(std::filesystem::path res_dir, std::filesystem::path exe_dir,
                         std::shared_ptr<ServiceWatch> watch) {
  ServiceOptions options;
  // Each callback keeps its own reference to the watch, so the watch stays alive as long as the
  // detached thread holds these options.
  options.on_listening = [watch] { watch->report_listening(); };
  options.on_stopped = [watch](std::string_view reason) {
    watch->report_stopped(std::string(reason));
  };
  start_server(std::move(res_dir), std::move(exe_dir), std::move(options));
}

Result<void, std::string> setup_app(App& app, std::shared_ptr<ServiceWatch> watch) {
  std::filesystem::path res_dir = resolve_res_dir(app.path());
  std::filesystem::path exe_dir = resolve_exe_dir();
  try {
    // Nobody waits for, signals or restarts the service; it runs until the
    // process ends, and only tells the page whether the port is ours.
    std::thread(service_thread_main, std::move(res_dir), std::move(exe_dir), std::move(watch))
        .detach();
  } catch (const std::system_error& e) {
    // The std::thread constructor throws std::system_error when no thread can be started.
    return std::string("failed to spawn the service thread: ") + e.what();
  }
  return {};
}

void run_desktop_app() {
  HostBuilder host;
  auto watch = std::make_shared<ServiceWatch>();
  host.plugin(dialog_plugin());
  host.plugin(service_plugin(watch));
  // The hook keeps a reference to the same watch that the service plugin got.
  host.setup([watch](App& app) { return setup_app(app, watch); });
  // The service's tools and working files end with the window.
  host.on_exit(shutdown_service);
  // The context is built after the host is configured and before the host runs.
  AppContext context = build_app_context_on_thread(AssetProvider(EMBEDDED_PAGE));
  // run returns only on failure, so this line is reached only to report why and exit with 101.
  stop("error while running application: " + host.run(std::move(context)));
}

}  // namespace korvella::desktop
