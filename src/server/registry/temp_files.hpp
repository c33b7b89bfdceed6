#pragma once
// The system temporary directory and the private directories made in it.
// That directory is shared between users: everything made here is 0700.
#include <filesystem>
#include <system_error>

#include "result.hpp"

namespace korvella::registry {

// $TMPDIR or /tmp, as std::filesystem::temp_directory_path finds it.
std::filesystem::path system_temp_dir();

// Creates `dir` (missing parents as usual) with the last component private
// (0700). Fails when it already exists.
Result<void> create_private_directory(const std::filesystem::path& dir);

// Uses `dir` as a private directory: creates it (0700, missing parents as
// usual), or accepts an existing one only when it is a real directory (not a
// link) owned by the current user.
Result<void> ensure_private_directory(const std::filesystem::path& dir);

// Removes a directory tree, ignoring every error; what cannot be removed stays.
void remove_tree_quietly(const std::filesystem::path& dir) noexcept;

}  // namespace korvella::registry
