#pragma once
// The desktop host: GTK 3 application, the window of the configuration, the
// page bridge with its plugins, and a start-up hook.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_context.hpp"
#include "page_bridge.hpp"
#include "result.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace korvella::desktop {

// Paths of the running application. The executable's folder is taken when
// the host is created, as close to process start as the host gets.
class PathResolver {
 public:
  PathResolver();
  explicit PathResolver(std::optional<std::filesystem::path> resource_dir)
      : resource_dir_(std::move(resource_dir)) {}

  // The folder of the running executable; nothing when it could not be read.
  const std::optional<std::filesystem::path>& resource_dir() const { return resource_dir_; }

 private:
  std::optional<std::filesystem::path> resource_dir_;
};

// The running application as the start-up hook sees it.
class App {
 public:
  explicit App(const PathResolver& paths) : paths_(paths) {}

  const PathResolver& path() const { return paths_; }
  GtkWindow* main_window() const { return main_window_; }
  WebKitWebView* main_web_view() const { return main_web_view_; }

  // Done once by the host when it has created the window.
  void attach_main_window(GtkWindow* window, WebKitWebView* view,
                          std::unique_ptr<PageBridge> bridge) {
    main_window_ = window;
    main_web_view_ = view;
    bridge_ = std::move(bridge);
  }

 private:
  const PathResolver& paths_;
  GtkWindow* main_window_ = nullptr;
  WebKitWebView* main_web_view_ = nullptr;
  std::unique_ptr<PageBridge> bridge_;
};

// Fails with the reason start-up must stop.
using SetupHook = std::function<Result<void, std::string>(App&)>;

class HostBuilder {
 public:
  HostBuilder& plugin(Plugin plugin);
  // Called once on the main thread, after the windows exist, when the event
  // loop is ready. Replaces the default, which does nothing.
  HostBuilder& setup(SetupHook hook);

  // Called once on the main thread when the event loop has ended (the window
  // was closed, or SIGTERM, SIGINT or SIGHUP came), just before the process
  // ends.
  HostBuilder& on_exit(std::function<void()> hook);

  // Builds the application from the context, creates its windows and runs the
  // event loop on this thread. When the loop ends the exit hook runs and the
  // process ends with status 0, without waiting for other threads. Returns
  // only when the application cannot be built or started, with why.
  std::string run(AppContext context);

 private:
  PathResolver paths_;
  CommandTable commands_;
  SetupHook setup_;
  std::function<void()> exit_;
};

}  // namespace korvella::desktop
