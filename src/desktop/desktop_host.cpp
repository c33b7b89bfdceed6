#include "desktop_host.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "main_window.hpp"
#include "platform/current_executable.hpp"

namespace korvella::desktop {

namespace {

struct Running {
  Running(AppContext built, const PathResolver& paths, const CommandTable& table,
          const SetupHook& hook)
      : context(std::move(built)), app(paths), commands(table), setup(hook) {}

  AppContext context;
  App app;
  const CommandTable& commands;
  const SetupHook& setup;
  bool started = false;
  Result<void, std::string> outcome;  // of start-up
};

void on_activate(GtkApplication* application, gpointer data) {
  auto& run = *static_cast<Running*>(data);
  if (run.started) {
    if (run.app.main_window()) gtk_window_present(run.app.main_window());
    return;
  }
  run.started = true;
  App& app = run.app;
  const MainWindowConfig& config = run.context.config.windows.front();

  auto token = bridge_token();
  if (!token) {
    run.outcome = token.error();
    g_application_quit(G_APPLICATION(application));
    return;
  }
  g_autoptr(WebKitWebContext) web_context =
      create_web_context(run.context.assets, config.private_browsing, config.page_policy);
  g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
  const MainWindow window =
      create_main_window(application, config, run.context.window_icons, web_context, content);
  app.attach_main_window(window.window, window.web_view,
                         std::make_unique<PageBridge>(content, window.web_view, window.window,
                                                      config.label, run.context.permissions,
                                                      run.commands, std::move(*token)));

  if (run.setup) {
    run.outcome = run.setup(app);
    if (!run.outcome) g_application_quit(G_APPLICATION(application));
  }
}

gboolean on_stop_signal(gpointer application) {
  // Ends the event loop like closing the window does; the exit hook follows.
  g_application_quit(G_APPLICATION(application));
  return G_SOURCE_CONTINUE;
}

// GTK's file chooser keeps its settings through GSettings, whose default
// backend (dconf) needs a session bus; without one every write prints a
// warning and is lost. Settings then live in memory for this run. A backend
// the user chose stays.
void settings_in_memory_without_session_bus() {
  if (g_getenv("GSETTINGS_BACKEND")) return;
  g_autoptr(GError) error = nullptr;
  // Kept: GApplication takes the same shared connection.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) return;
  g_setenv("GSETTINGS_BACKEND", "memory", FALSE);
}

}  // namespace

PathResolver::PathResolver() : resource_dir_(platform::current_executable_dir()) {}

HostBuilder& HostBuilder::plugin(Plugin plugin) {
  add_plugin(commands_, std::move(plugin));
  return *this;
}

HostBuilder& HostBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

HostBuilder& HostBuilder::on_exit(std::function<void()> hook) {
  exit_ = std::move(hook);
  return *this;
}

std::string HostBuilder::run(AppContext context) {
  if (context.config.windows.size() != 1) return "the host runs exactly one window";
  g_set_prgname(std::string(PROGRAM_NAME).c_str());
  g_set_application_name(context.config.product_name.c_str());
  settings_in_memory_without_session_bus();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return std::string("cannot open display: ") + (display ? display : "(none)");
  }

  GtkApplication* application =
      gtk_application_new(context.config.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
  // Lives until the process ends, which happens without unwinding.
  auto* running = new Running(std::move(context), paths_, commands_, setup_);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), running);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(signal, on_stop_signal, application);
  const int status = g_application_run(G_APPLICATION(application), 0, nullptr);

  if (!running->outcome) return running->outcome.error();
  if (status != 0) return "the event loop ended with status " + std::to_string(status);
  if (exit_) exit_();
  // Threads that the exit hook did not stop keep running: end here rather
  // than run static destructors under their feet.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace korvella::desktop
