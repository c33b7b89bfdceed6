#pragma once
// Process start-up: the application context, the host, and the service thread.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "app_context.hpp"
#include "desktop_host.hpp"
#include "service_watch.hpp"

namespace korvella::desktop {

// Building the context may recurse deeply in the image decoders: give its
// thread a stack of its own size.
inline constexpr std::size_t CONTEXT_THREAD_STACK = 0x800000;  // 8 MiB

// Runs the desktop program. Ends the process with exit code 101 on every
// start-up failure; when the window closes (or SIGTERM, SIGINT, SIGHUP), the
// service is shut down and the host ends the process.
void run_desktop_app();

// Builds the context on a named thread with CONTEXT_THREAD_STACK and waits
// for it. Ends the process with exit code 101 when that thread cannot be
// created or the build fails.
AppContext build_app_context_on_thread(AssetProvider assets);

// The host's start-up hook: finds res_dir and exe_dir and starts the service
// thread, detached, which tells `watch` whether the service listens. Fails
// only when that thread cannot be created.
Result<void, std::string> setup_app(App& app, std::shared_ptr<ServiceWatch> watch);

// res_dir: the resource directory, else the current directory, else empty.
std::filesystem::path resolve_res_dir(const PathResolver& paths);
// exe_dir: the folder of the executable as the system reports it, else empty.
std::filesystem::path resolve_exe_dir();

// Body of the service thread.
void service_thread_main(std::filesystem::path res_dir, std::filesystem::path exe_dir,
                         std::shared_ptr<ServiceWatch> watch);

}  // namespace korvella::desktop
