#pragma once
#include <string_view>

namespace korvella {

// The origin of the desktop page: the shell serves it on its own scheme.
inline constexpr std::string_view APP_ORIGIN = "korvella://localhost";

}  // namespace korvella
