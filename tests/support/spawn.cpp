#include "support/spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern char** environ;

namespace korvella::test {
namespace {

struct Pipe {
  platform::UniqueFd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::error_code(errno, std::system_category());
  return Pipe{platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
}

// Ends posix_spawn_file_actions_t's life on every path.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { ::posix_spawn_file_actions_init(&actions); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<SpawnedChild> spawn_child(const SpawnRequest& request) {
  // The child's ends are dup2'ed onto 0, 1 and 2, which clears their
  // close-on-exec flag; every other pipe end stays out of the child.
  if (request.argv.empty()) return std::make_error_code(std::errc::invalid_argument);
  Pipe in, out, err;
  const std::pair<bool, Pipe*> pipes[] = {{request.pipe_input, &in},
                                          {request.pipe_output, &out},
                                          {request.error == ErrorStream::Pipe, &err}};
  for (const auto& [wanted, pipe] : pipes) {
    if (!wanted) continue;
    auto made = make_pipe();
    if (!made) return made.error();
    *pipe = std::move(*made);
  }
  FileActions files;
  if (request.pipe_input) ::posix_spawn_file_actions_adddup2(&files.actions, in.read.get(), 0);
  if (request.pipe_output) ::posix_spawn_file_actions_adddup2(&files.actions, out.write.get(), 1);
  if (request.error == ErrorStream::Pipe)
    ::posix_spawn_file_actions_adddup2(&files.actions, err.write.get(), 2);
  if (request.error == ErrorStream::ToOutput) {
    const int output = request.pipe_output ? out.write.get() : 1;
    ::posix_spawn_file_actions_adddup2(&files.actions, output, 2);
  }
  if (!request.cwd.empty())
    ::posix_spawn_file_actions_addchdir_np(&files.actions, request.cwd.c_str());

  std::vector<std::string> args = request.argv;
  std::vector<char*> argv = pointers(args);
  std::vector<std::string> env = request.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp = pointers(env);
  SpawnedChild child;
  const int rc = ::posix_spawn(&child.pid, argv[0], &files.actions, nullptr, argv.data(),
                               request.env ? envp.data() : environ);
  if (rc != 0) return std::error_code(rc, std::system_category());
  child.input = std::move(in.write);
  child.output = std::move(out.read);
  child.error = std::move(err.read);
  return child;
}

}  // namespace korvella::test
