#pragma once
// Starting a program as a child of the test, its standard streams on pipes
// to the test where asked: the set-up the process tests share.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"
#include "result.hpp"

namespace korvella::test {

// Where the child's standard error goes.
enum class ErrorStream { Inherit, Pipe, ToOutput };

struct SpawnRequest {
  std::vector<std::string> argv{};  // argv[0]: the program's path
  // "NAME=value" entries; none: this process's environment.
  std::optional<std::vector<std::string>> env{};
  std::filesystem::path cwd{};  // empty: this process's
  bool pipe_input = false;      // else the child shares this process's stdin
  bool pipe_output = true;      // else the child shares this process's stdout
  ErrorStream error = ErrorStream::Inherit;
  // Signals the child starts with ignored and blocked, as some launchers
  // leave them: both survive execve.
  std::vector<int> ignored_and_blocked{};
};

struct SpawnedChild {
  pid_t pid = -1;
  platform::UniqueFd input;   // the write end of its standard input, when piped
  platform::UniqueFd output;  // the read end of its standard output, when piped
  platform::UniqueFd error;   // the read end of its standard error, for ErrorStream::Pipe
};

// The started child (the caller reaps it), or why it could not start.
Result<SpawnedChild> spawn_child(const SpawnRequest& request);

}  // namespace korvella::test
