#pragma once
// A result file taken as itself: opened for reading or has its mode set only
// when its name leads to it directly, it is a regular file and no other name
// shares it. (file_move.cpp also sets a mode: that of the copy it makes.)
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <system_error>

#include "platform/unique_fd.hpp"
#include "result.hpp"

namespace korvella::registry {

// What open_own_file opens a file for.
enum class FileUse {
  Read,  // reading; needs read permission
  Mode,  // setting its mode; needs no permission on the file
};

struct OwnFile {
  platform::UniqueFd fd;
  struct stat status {};
};

// Opens the file `path` names as itself: a link is never followed (ELOOP),
// a file of any other kind is refused (EINVAL; a socket opened for reading
// gives ENXIO, and a FIFO never blocks the open), and so is a file that has
// another name beside this one (a link count other than 1: EMLINK), which
// is not ours alone to serve or change. Errors are system errors.
Result<OwnFile> open_own_file(const std::filesystem::path& path, FileUse use);

// Sets the mode of the file open_own_file(path, FileUse::Mode) opens (the
// same refusals), without needing read permission. A mode the file system
// cannot keep is no failure: the file keeps the one the file system gives.
Result<void> set_regular_file_mode(const std::filesystem::path& path, mode_t mode);

// Whether a failed mode change only says that the file system keeps no Unix
// modes (vfat and the like answer EPERM or EOPNOTSUPP).
bool mode_not_kept(const std::error_code& error) noexcept;

}  // namespace korvella::registry
