#pragma once
// The window "main" with its web view, and the web engine's per-user storage.
#include <vector>

#include "app_context.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace korvella::desktop {

// A web engine context whose data (local storage among it) lives under
// $XDG_DATA_HOME/com.korvella.desktop and whose cache under
// $XDG_CACHE_HOME/com.korvella.desktop, serving the page on APP_SCHEME (with
// its Content-Security-Policy when `page_policy`).
WebKitWebContext* create_web_context(const AssetProvider& assets, bool private_browsing,
                                     bool page_policy);

struct MainWindow {
  GtkWindow* window;
  WebKitWebView* web_view;
};

// Builds and shows the window from its configuration and starts loading the
// start page. The main frame shows only the app's pages and the decline
// address (main_frame_may_show), subframes only the app's pages; local files
// never.
MainWindow create_main_window(GtkApplication* application, const MainWindowConfig& config,
                              const std::vector<RgbaImage>& icons, WebKitWebContext* context,
                              WebKitUserContentManager* content);

// The address of an app asset: APP_ORIGIN + "/" + name.
std::string app_url(std::string_view asset);

}  // namespace korvella::desktop
