#pragma once
// Whether a program that we are about to run could be put down or swapped by
// another account.
#include <filesystem>
#include <string>

#include "result.hpp"

namespace korvella::platform {

// Why a program was refused: the canonical path it led to (empty when it did
// not resolve) and the folder or file at fault.
struct ProgramRefusal {
  std::filesystem::path resolved;
  std::string why;
};

// Resolves `file` (a relative path counts from the current directory) once to
// its canonical absolute path, then walks that path from "/" down, each
// component opened from the descriptor of the folder above and never through a
// link, and takes it only when:
// - every folder on it belongs to us or root and neither group nor others may
//   write it, except that a folder above the file's own folder may be sticky
//   (others may add names there, but not rename or remove ours);
// - the file's own folder is not writable by group or others, sticky or not:
//   in a sticky folder a name we give up (removed by us or a temp cleaner) can
//   be taken by anyone;
// - the file is a regular file of ours or root's that neither group nor others
//   may write.
// Then nobody else can change what that path runs while its folders stay (one
// removed below a sticky folder, by us or by root's temp cleaner, frees its
// name there). Run the returned path, never `file` again: the links that led
// there may be another account's. ACLs are not read.
Result<std::filesystem::path, ProgramRefusal> program_only_we_can_change(
    const std::filesystem::path& file);

}  // namespace korvella::platform
