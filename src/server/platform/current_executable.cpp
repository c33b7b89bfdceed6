#include "platform/current_executable.hpp"

#include <system_error>

namespace korvella::platform {

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

}  // namespace korvella::platform
