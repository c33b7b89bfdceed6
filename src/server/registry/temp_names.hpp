#pragma once
// The names of what the service makes directly in the system temporary
// directory, beside the staging root (download_registry.hpp). A start-up
// sweep knows an earlier run's entries by these names alone; whether one
// is still in use, it learns from its lock (in_use_lock.hpp).
#include <array>
#include <string_view>

namespace korvella::registry {

// An upload's spool file: the prefix and mkstemp's six characters.
inline constexpr std::string_view SPOOL_FILE_PREFIX = "korvella-upload-";

// A job's working directory: one of these and a lower-case UUID.
inline constexpr std::array<std::string_view, 3> WORK_DIR_PREFIXES = {"korvella-", "ytaudio-",
                                                                      "ytvideo-"};

}  // namespace korvella::registry
