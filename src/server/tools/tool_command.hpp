#pragma once
// What a runner is asked to start, and what it can hand back.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korvella::tools {

// A prepared tool command: the program exactly as the tool lookup found it
// (a bare name resolves against the current directory, never PATH) and the
// arguments after the program name. No shell is involved.
struct ToolCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// Why a runner could not give an exit status. The text is for the service's
// own use; callers report fixed messages of their own.
struct RunFailure {
  std::string text;
};

// Whole output of a finished tool, decoded as UTF-8 with every invalid
// sequence replaced by U+FFFD.
struct CollectedOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::uint32_t exit_code = 0;
};

}  // namespace korvella::tools
