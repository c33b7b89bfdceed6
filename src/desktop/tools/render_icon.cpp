// Build-time renderer of the application icon:
//   korvella-render-icon <in.svg> <out.png> <size>
// GdkPixbuf draws the SVG through librsvg's loader, which GTK 3 always brings.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: korvella-render-icon <in.svg> <out.png> <size>\n");
    return 2;
  }
  const int size = std::atoi(argv[3]);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GdkPixbuf) pixbuf =
      size > 0 ? gdk_pixbuf_new_from_file_at_size(argv[1], size, size, &error) : nullptr;
  if (pixbuf && (gdk_pixbuf_get_width(pixbuf) != size || gdk_pixbuf_get_height(pixbuf) != size)) {
    std::fprintf(stderr, "korvella-render-icon: %s is not square\n", argv[1]);
    return 1;
  }
  if (!pixbuf || !gdk_pixbuf_save(pixbuf, argv[2], "png", &error, nullptr)) {
    std::fprintf(stderr, "korvella-render-icon: %s\n", error ? error->message : "bad size");
    return 1;
  }
  return 0;
}
