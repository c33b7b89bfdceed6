#pragma once
// The mark that an entry of ours in the temporary directory is in use: a
// shared flock, held on a close-on-exec descriptor of its own for as long as
// the entry is used. Another copy of the service (another run, or one beside
// this in another network namespace) takes an entry away only when it gets an
// exclusive lock on it, so it never takes live work.
#include <filesystem>

#include "platform/unique_fd.hpp"
#include "result.hpp"

namespace korvella::registry {

// Marks `path` (a directory or a file, never a link) in use, waiting while a
// sweep holds it. Fails with no_such_file_or_directory when the path no
// longer names what was locked: a sweep took it before the lock was held.
Result<platform::UniqueFd> lock_in_use(const std::filesystem::path& path);

// The exclusive lock on `path` when nobody marks it in use and the path
// still names what was locked; otherwise an empty descriptor.
platform::UniqueFd lock_unused(const std::filesystem::path& path);

// Whether `path` names the very file or directory that `fd` has open.
bool names_same_entry(const platform::UniqueFd& fd, const std::filesystem::path& path) noexcept;

}  // namespace korvella::registry
