/*
 * Finds the running executable through the Linux /proc/self/exe link, resolved with canonical.
 */
#include "platform/current_executable.hpp"

#include <system_error>

namespace korvella::platform {

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  // The error_code overload reports a failure in `ec` instead of throwing, so it comes back as
  // nothing.
  auto path = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> current_executable_dir() {
  auto path = current_executable();
  if (!path || !path->has_parent_path()) return std::nullopt;
  return path->parent_path();
}

}  // namespace korvella::platform
