#pragma once
// The service's one way of moving a file.
#include <filesystem>
#include <system_error>

#include "result.hpp"

namespace korvella::registry {

// Renames source over destination (replacing a file there). Across file
// systems, falls back to move_across_devices. Errors are system errors
// (errno values).
Result<void> move_file(const std::filesystem::path& source,
                       const std::filesystem::path& destination);

// Copies source to a private temporary file beside destination, renames that
// over destination, then removes source. A failed copy removes the temporary
// file and leaves destination as it was. When only the removal of source
// fails, destination is complete and that error is returned.
Result<void> move_across_devices(const std::filesystem::path& source,
                                 const std::filesystem::path& destination);

}  // namespace korvella::registry
