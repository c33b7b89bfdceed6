#pragma once
// Small files compiled into the program as they are.
#include <span>
#include <string_view>

namespace korvella::desktop {

struct EmbeddedFile {
  std::string_view name;  // the file's name when it was embedded
  std::string_view bytes;
};

// The window icon at each size, PNG images rendered from icons/korvella.svg.
extern const std::span<const EmbeddedFile> WINDOW_ICON_PNGS;

}  // namespace korvella::desktop
