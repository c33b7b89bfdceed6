/*
 * Builds the shell's start-up context. It parses the embedded version text into three numbers,
 * decodes the embedded PNG window icons into tightly packed RGBA rows, and bundles these with the
 * package names, the main window's permissions and the caller's asset provider. build_app_context
 * calls load_window_icons, which calls decode_png once for each embedded file. A bad icon only
 * logs a warning, while a malformed version throws out of build_app_context.
 */
#include "app_context.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <charconv>
#include <cstring>
#include <stdexcept>

#include "embedded_files.hpp"

namespace korvella {

namespace {

// One dot-separated number: "0" and "10" pass, "07" fails the leading-zero rule, and a value too
// large for unsigned fails because from_chars sets ec.
unsigned parse_part(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // No leading zeros, no sign, nothing left over.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      (text.size() > 1 && text[0] == '0')) {
    throw std::invalid_argument("not a semantic version part: " + std::string(text));
  }
  return value;
}

// The whole embedded file goes to a PNG-only loader in one write, followed by close; the decoded
// pixbuf belongs to the loader.
RgbaImage decode_png(const EmbeddedFile& file) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (!loader) {
    std::string message = error ? error->message : "no PNG loader";
    g_clear_error(&error);
    throw std::runtime_error(message);
  }
  const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(file.bytes.data()),
                                          file.bytes.size(), &error) &&
                  gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* loaded = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!loaded) {
    std::string message = error ? error->message : "no image in " + std::string(file.name);
    if (error) g_error_free(error);
    // When the write failed, the && never reached close, so the loader is closed here before it is
    // released.
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    throw std::runtime_error(message);
  }
  // Always four channels of 8 bits, whatever the PNG held.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  // The loader can go now: rgba is a new pixbuf made by add_alpha from the loader's one.
  g_object_unref(loader);

  RgbaImage image;
  image.width = gdk_pixbuf_get_width(rgba);
  image.height = gdk_pixbuf_get_height(rgba);
  // The rowstride may be larger than width * 4 because of padding, so rows are copied one at a
  // time into a packed buffer; a width of 3 copies 12 bytes per row even when the stride is 16.
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const std::size_t row = static_cast<std::size_t>(image.width) * 4;
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  image.pixels.resize(row * static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(image.pixels.data() + row * static_cast<std::size_t>(y),
                pixels + static_cast<std::ptrdiff_t>(stride) * y, row);
  }
  g_object_unref(rgba);
  return image;
}

}  // namespace

SemanticVersion parse_semantic_version(std::string_view text) {
  const auto first = text.find('.');
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) {
    throw std::invalid_argument("not a semantic version: " + std::string(text));
  }
  return {parse_part(text.substr(0, first)), parse_part(text.substr(first + 1, second - first - 1)),
          parse_part(text.substr(second + 1))};
}

// Icons keep the order of WINDOW_ICON_PNGS; one bad file throws and discards them all, and so does
// an empty list.
std::vector<RgbaImage> load_window_icons() {
  std::vector<RgbaImage> icons;
  for (const auto& file : WINDOW_ICON_PNGS) icons.push_back(decode_png(file));
  if (icons.empty()) throw std::runtime_error("no icon images are embedded");
  return icons;
}

AppContext build_app_context(AssetProvider assets) {
  ShellConfig config;
  // The config starts with one default window.
  config.windows.emplace_back();

  std::vector<RgbaImage> icons;
  // A failed icon leaves icons empty and the app still starts.
  try {
    icons = load_window_icons();
  } catch (const std::exception& e) {
    g_warning("failed to load the default window icon from the application icon resource: %s",
              e.what());
  }

  // Not caught here: a malformed APP_VERSION throws invalid_argument out of build_app_context.
  PackageInfo package{std::string(PRODUCT_NAME), parse_semantic_version(APP_VERSION), "",
                      std::string(PACKAGE_DESCRIPTION), std::string(PACKAGE_NAME)};

  return AppContext{std::move(config), std::move(package), std::move(icons),
                    PermissionAuthority(MAIN_WINDOW_PERMISSIONS), std::move(assets)};
}

}  // namespace korvella
