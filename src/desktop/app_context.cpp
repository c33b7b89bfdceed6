/*
 * Decodes the embedded window-icon PNGs into row-packed 8-bit RGBA images and assembles the
 * AppContext from them. decode_png feeds one PNG to a GdkPixbuf loader, forces an alpha channel,
 * then copies the pixels row by row without the pixbuf's row padding. load_window_icons decodes
 * every embedded PNG in order and stops at the first failure. build_app_context pairs a default
 * ShellConfig holding one window with those icons, the main window's permissions and the given
 * assets; if the icons fail, it logs a warning and uses an empty icon list.
 */
#include "app_context.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "embedded_files.hpp"

namespace korvella::desktop {

namespace {

Result<RgbaImage, std::string> decode_png(const EmbeddedFile& file) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (!loader) return std::string(error ? error->message : "no PNG loader");
  // Because of the &&, close runs only after a successful write, so a failed write leaves the
  // loader open until the branch below closes it.
  const bool ok =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(file.bytes.data()),
                              file.bytes.size(), &error) &&
      gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* loaded = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;  // the loader's
  if (!loaded) {
    // A loader is closed before it goes, or it warns.
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    return error ? std::string(error->message) : "no image in " + std::string(file.name);
  }
  // Always four channels of 8 bits, whatever the PNG held.
  g_autoptr(GdkPixbuf) rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);

  RgbaImage image;
  image.width = gdk_pixbuf_get_width(rgba);
  image.height = gdk_pixbuf_get_height(rgba);
  // The stride may exceed width * 4 when rows are padded; only the first width * 4 bytes of each
  // source row are copied.
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const std::size_t row = static_cast<std::size_t>(image.width) * 4;
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  // The target rows are packed, so the buffer is exactly width * 4 * height; a 48 x 48 icon takes
  // 9216 bytes.
  image.pixels.resize(row * static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    // The destination steps by the packed row and the source by the stride, which drops any
    // padding.
    std::memcpy(image.pixels.data() + row * static_cast<std::size_t>(y),
                pixels + static_cast<std::ptrdiff_t>(stride) * y, row);
  }
  return image;
}

}  // namespace

Result<std::vector<RgbaImage>, std::string> load_window_icons() {
  std::vector<RgbaImage> icons;
  for (const auto& file : WINDOW_ICON_PNGS) {
    auto icon = decode_png(file);
    // One undecodable PNG fails the whole load with its message, and icons decoded before it are
    // discarded.
    if (!icon) return icon.error();
    icons.push_back(std::move(*icon));
  }
  if (icons.empty()) return std::string("no icon images are embedded");
  return icons;
}

AppContext build_app_context(AssetProvider assets) {
  ShellConfig config;
  // Exactly one default window configuration, the only count HostBuilder::run accepts.
  config.windows.emplace_back();

  auto icons = load_window_icons();
  if (!icons) {
    g_warning("failed to load the default window icon from the application icon resource: %s",
              icons.error().c_str());
  }

  // On an icon failure the list is empty, and create_main_window then sets no icon.
  return AppContext{std::move(config), icons ? std::move(*icons) : std::vector<RgbaImage>(),
                    PermissionAuthority(MAIN_WINDOW_PERMISSIONS), std::move(assets)};
}

}  // namespace korvella::desktop
