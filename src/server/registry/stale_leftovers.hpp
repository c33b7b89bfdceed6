#pragma once
// What earlier runs of this user left in the temporary directory when they
// were killed (SIGKILL, the OOM killer) before they could clean up: working
// directories, upload spool files, staging roots and the results in them.
// An entry goes only when it is ours (owned by this user; a link is removed
// as a link, never followed) and nobody marks it in use, so the live work of
// another copy of the service that shares the directory stays.
#include <filesystem>

namespace korvella::registry {

// Removes what earlier runs left directly in `temp_dir`, known by the names
// of temp_names.hpp and the staging root's. Errors are ignored.
void remove_stale_leftovers(const std::filesystem::path& temp_dir) noexcept;

// Removes from a staging root every result nobody marks in use, and then
// the root itself when nobody uses it either. Errors are ignored.
void remove_unused_results(const std::filesystem::path& root) noexcept;

}  // namespace korvella::registry
