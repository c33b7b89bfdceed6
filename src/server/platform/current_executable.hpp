#pragma once
// Where the running program's file is: the service finds its tools beside it
// and the shell its resources.
#include <filesystem>
#include <optional>

namespace korvella::platform {

// The executable's canonical path; nothing when the OS cannot say.
std::optional<std::filesystem::path> current_executable();

// The folder that holds it; nothing when the OS cannot say.
std::optional<std::filesystem::path> current_executable_dir();

}  // namespace korvella::platform
