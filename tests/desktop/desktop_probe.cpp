// The desktop host with a chosen page, driven by the desktop tests over
// stdin/stdout, one JSON value per line.
//
//   korvella-desktop-probe [--app-page] [--service] [--any-address] [--no-page-policy]
//     --app-page        the page this build embeds (default: tests/desktop/test-page)
//     --service         start the local service as the program does (setup_app)
//     --any-address     frames may show other addresses than the app's (local
//                       files stay refused), to test the checks behind that
//     --no-page-policy  the app's pages come without their Content-Security-
//                       Policy, to test the checks behind it
//
// Every page's securitypolicyviolation events are kept, in order, in its
// window.policyViolations: [{directive, blocked, sample}, ...].
//
// Requests:  ["eval", id, "<async function body>"]   ["load", id, "<uri>"]
//            ["title", id]   ["uri", id] (the web view's)   ["close", id]
// Answers:   {"id": id, "ok": true, "value": ...} or {"id": id, "ok": false, "error": "..."}
// Events:    {"event": "load-finished", "uri": "..."}   {"event": "ready"}
//            {"event": "load-failed", "uri": "...", "error": "..."}
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app_context.hpp"
#include "desktop_app.hpp"
#include "desktop_host.hpp"
#include "save_dialog.hpp"
#include "service.hpp"
#include "service_watch.hpp"

namespace korvella::desktop {
extern const AssetTable TEST_PAGE;
}

namespace {

namespace desktop = korvella::desktop;

using nlohmann::json;

void emit(const json& line) {
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);
}

// A user script, so that no page policy keeps it from running, and at the
// document's start, so that it sees the page's first violation.
constexpr const char* VIOLATION_RECORDER = R"js(
window.policyViolations = [];
window.addEventListener("securitypolicyviolation", (e) => {
  window.policyViolations.push(
      { directive: e.effectiveDirective, blocked: e.blockedURI, sample: e.sample });
}, true);
)js";

struct Driver {
  desktop::App* app;
};

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer) {
  emit({{"event", "load-failed"}, {"uri", uri}, {"error", error->message}});
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) {
    emit({{"event", "load-finished"}, {"uri", webkit_web_view_get_uri(view)}});
  }
}

void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<json> id(static_cast<json*>(data));
  g_autoptr(GError) error = nullptr;
  g_autoptr(JSCValue) value = webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    emit({{"id", *id}, {"ok", false}, {"error", error ? error->message : "no value"}});
    return;
  }
  g_autofree char* text = jsc_value_to_json(value, 0);
  const json answer = text ? json::parse(text, nullptr, false) : json(nullptr);
  emit({{"id", *id}, {"ok", true}, {"value", answer}});
}

void handle(Driver& driver, const json& request) {
  const std::string kind = request.at(0).get<std::string>();
  const json id = request.at(1);
  WebKitWebView* view = driver.app->main_web_view();
  if (kind == "eval") {
    const std::string body = request.at(2).get<std::string>();
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, on_eval_done, new json(id));
  } else if (kind == "load") {
    webkit_web_view_load_uri(view, request.at(2).get<std::string>().c_str());
    emit({{"id", id}, {"ok", true}, {"value", nullptr}});
  } else if (kind == "uri") {
    const char* uri = webkit_web_view_get_uri(view);
    emit({{"id", id}, {"ok", true}, {"value", uri ? json(uri) : json(nullptr)}});
  } else if (kind == "title") {
    emit({{"id", id}, {"ok", true}, {"value", gtk_window_get_title(driver.app->main_window())}});
  } else if (kind == "close") {
    emit({{"id", id}, {"ok", true}, {"value", nullptr}});
    gtk_window_close(driver.app->main_window());
  } else {
    emit({{"id", id}, {"ok", false}, {"error", "unknown request " + kind}});
  }
}

gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer data) {
  auto& driver = *static_cast<Driver*>(data);
  if (condition & G_IO_IN) {
    g_autofree gchar* line = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_NORMAL && line) {
      try {
        handle(driver, json::parse(line));
      } catch (const std::exception& e) {
        emit({{"event", "bad-request"}, {"error", e.what()}});
      }
      return TRUE;
    }
    if (status == G_IO_STATUS_AGAIN) return TRUE;
  }
  // The test went away: close the window, which ends the program.
  gtk_window_close(driver.app->main_window());
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  bool app_page = false;
  bool service = false;
  bool any_address = false;
  bool no_page_policy = false;
  for (int i = 1; i < argc; ++i) {
    app_page = app_page || std::strcmp(argv[i], "--app-page") == 0;
    service = service || std::strcmp(argv[i], "--service") == 0;
    any_address = any_address || std::strcmp(argv[i], "--any-address") == 0;
    no_page_policy = no_page_policy || std::strcmp(argv[i], "--no-page-policy") == 0;
  }

  static Driver driver{};
  desktop::HostBuilder host;
  auto watch = std::make_shared<desktop::ServiceWatch>();
  host.plugin(desktop::dialog_plugin());
  host.plugin(desktop::service_plugin(watch));
  if (service) host.on_exit(korvella::shutdown_service);
  host.setup([service, watch](desktop::App& app) -> korvella::Result<void, std::string> {
    if (service) {
      if (auto started = desktop::setup_app(app, watch); !started) return started;
    }
    driver.app = &app;
    g_autoptr(WebKitUserScript) recorder =
        webkit_user_script_new(VIOLATION_RECORDER, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(
        webkit_web_view_get_user_content_manager(app.main_web_view()), recorder);
    g_signal_connect(app.main_web_view(), "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(app.main_web_view(), "load-failed", G_CALLBACK(on_load_failed), nullptr);
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input,
                   &driver);
    emit({{"event", "ready"}});
    return {};
  });
  const desktop::AssetTable& page = app_page ? desktop::EMBEDDED_PAGE : desktop::TEST_PAGE;
  auto context = desktop::build_app_context_on_thread(desktop::AssetProvider(page));
  context.config.windows.front().app_pages_only = !any_address;
  context.config.windows.front().page_policy = !no_page_policy;
  const std::string failure = host.run(std::move(context));
  std::fprintf(stderr, "error while running application: %s\n", failure.c_str());
  return 101;
}
