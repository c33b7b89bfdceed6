#include "main_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "navigation_guard.hpp"
#include "permissions.hpp"
#include "scheme_handler.hpp"
#include "server/http/app_origin.hpp"

namespace korvella::desktop {

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer app_pages_only) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A file dropped on the window outside the page's own drop zone would
    // replace the page with that file: the window never shows local files.
    const bool local_file = uri && g_str_has_prefix(uri, "file:");
    // WebKit asks the same for subframes and says not which frame it is:
    // refusing them here as well only refuses earlier what the response
    // check below would. That holds about:blank too: let through here, it
    // would let a script blank the main frame, and the page has no frames
    // (its policy lets none load).
    const bool elsewhere =
        app_pages_only &&
        !main_frame_may_show(uri ? uri : "", webkit_navigation_action_is_redirect(action));
    if (local_file || elsewhere) {
      g_debug("refused to show %s", uri ? uri : "(unknown)");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  // The bridge cannot tell which frame posted a message, so no frame of another
  // origin may ever load inside the app's page.
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(response_decision);
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri && is_app_origin(uri)) return FALSE;
  g_debug("refused a frame from %s", uri ? uri : "(unknown)");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GList* icon_list(const std::vector<RgbaImage>& icons) {
  GList* list = nullptr;
  for (const auto& icon : icons) {
    g_autoptr(GBytes) bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
    list = g_list_append(list, gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                         icon.width, icon.height, icon.width * 4));
  }
  return list;
}

}  // namespace

std::string app_url(std::string_view asset) {
  return std::string(APP_ORIGIN) + "/" + std::string(asset);
}

WebKitWebContext* create_web_context(const AssetProvider& assets, bool private_browsing,
                                     bool page_policy) {
  if (private_browsing) {
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    register_app_scheme(context, assets, page_policy);
    return context;
  }
  const std::string id(APP_IDENTIFIER);
  g_autofree char* data_dir = g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr);
  g_autofree char* cache_dir = g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr);
  g_autoptr(WebKitWebsiteDataManager) manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  register_app_scheme(context, assets, page_policy);
  return context;
}

MainWindow create_main_window(GtkApplication* application, const MainWindowConfig& config,
                              const std::vector<RgbaImage>& icons, WebKitWebContext* context,
                              WebKitUserContentManager* content) {
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_application(window, application);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.inner_size.width, config.inner_size.height);
  GdkGeometry geometry{};
  geometry.min_width = config.min_inner_size.width;
  geometry.min_height = config.min_inner_size.height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (config.centred) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorated);
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);
  g_autolist(GdkPixbuf) list = icon_list(icons);
  if (list) {
    gtk_window_set_icon_list(window, list);
    gtk_window_set_default_icon_list(list);
  }

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, config.developer_tools);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy),
                   GINT_TO_POINTER(config.app_pages_only));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  webkit_web_view_load_uri(view, app_url(config.start_page).c_str());
  if (config.visible) gtk_widget_show_all(GTK_WIDGET(window));
  return {window, view};
}

}  // namespace korvella::desktop
