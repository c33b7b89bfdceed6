#pragma once
// The application's compiled-in identity, window and settings, and the record
// the desktop host runs with.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "asset_provider.hpp"
#include "permissions.hpp"
#include "result.hpp"

namespace korvella::desktop {

inline constexpr std::string_view PRODUCT_NAME = "Korvella";
inline constexpr std::string_view APP_VERSION = KORVELLA_VERSION;  // from package.json
inline constexpr std::string_view APP_IDENTIFIER = "com.korvella.desktop";
// The package's name and description. The program itself shows neither; the
// desktop entry (icons/com.korvella.desktop.desktop) has texts of its own.
inline constexpr std::string_view PACKAGE_DESCRIPTION =
    "Korvella - YouTube audio/video converter desktop app";
inline constexpr std::string_view PACKAGE_NAME = "korvella-desktop";
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
// The program's name for the window system: window class, icon name.
inline constexpr std::string_view PROGRAM_NAME = "korvella";
// The page is served on this scheme, at APP_ORIGIN ("korvella://localhost").
inline constexpr std::string_view APP_SCHEME = "korvella";
inline constexpr std::string_view START_PAGE = "index.html";
// Where the page's "I Do Not Agree" sends the window (from the page's
// src/settings.ts): the one address outside the app its main frame may show.
inline constexpr std::string_view CONSENT_DECLINE_URL = KORVELLA_CONSENT_DECLINE_URL;

struct LogicalSize {
  int width;
  int height;
};

// The window's state when the host creates it. Sizes are logical pixels.
struct MainWindowConfig {
  std::string label{MAIN_WINDOW_LABEL};
  std::string title{PRODUCT_NAME};  // kept whatever title the page carries
  std::string start_page{START_PAGE};
  LogicalSize inner_size{1200, 800};
  LogicalSize min_inner_size{900, 640};
  bool centred = true;
  bool resizable = true;
  bool decorated = true;
  bool visible = true;
  bool maximized = false;
  bool fullscreen = false;
  // The web engine keeps its data (local storage) between starts.
  bool private_browsing = false;
  bool developer_tools = false;
  // The main frame shows only the app's pages and CONSENT_DECLINE_URL,
  // subframes only the app's pages. The desktop tests turn it off to check
  // what a page of another address could still do, were it ever shown.
  bool app_pages_only = true;
  // The app's pages carry their Content-Security-Policy (app_page_policy).
  // The desktop tests turn it off to check the guards behind it.
  bool page_policy = true;
};

struct ShellConfig {
  std::string product_name{PRODUCT_NAME};
  std::string version{APP_VERSION};
  std::string identifier{APP_IDENTIFIER};
  std::vector<MainWindowConfig> windows;
};

// One size of the window icon, 8-bit RGBA, rows packed.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

struct AppContext {
  ShellConfig config;
  std::vector<RgbaImage> window_icons;  // empty: no default window icon
  PermissionAuthority permissions;
  AssetProvider assets;
};

// Assembles the record once, on the context-creation thread. A window icon
// that cannot be decoded is a warning, and the context then has none.
AppContext build_app_context(AssetProvider assets);

// Decodes the embedded icon PNGs; fails with the decoder's message.
Result<std::vector<RgbaImage>, std::string> load_window_icons();

}  // namespace korvella::desktop
