#pragma once
// Whether a file that we are about to run could have been put down by
// another account.
#include <filesystem>

namespace korvella::platform {

// True when `file` names a regular file (links followed) that only we or
// root can change: the entry itself, the file it leads to and the folders
// that hold both belong to us or root, neither file is writable by group or
// others, and each folder is either writable by nobody else or sticky (others
// may add names there but not replace ours). A relative path counts from the
// current directory.
bool only_we_can_change(const std::filesystem::path& file);

}  // namespace korvella::platform
