#pragma once
// The one way the service sets a file's mode.
#include <sys/types.h>

#include <filesystem>

#include "result.hpp"

namespace korvella::registry {

// Sets the mode of the regular file `path` names, never through a link: a
// link or any other kind of file is refused (ELOOP, or EINVAL) and whatever
// it leads to is left alone. Errors are system errors.
Result<void> set_regular_file_mode(const std::filesystem::path& path, mode_t mode);

}  // namespace korvella::registry
