/*
 * Starts a child process with optional pipes on its standard streams. spawn_child makes the pipes
 * requested and lists dup2 redirects. It then builds null-terminated argv and envp arrays and
 * starts the child with posix_spawn, or with fork_and_exec when signals must be ignored and
 * blocked in the child. Both paths return a pid or a system error_code. Pipes are made
 * close-on-exec, so only the ends duplicated onto 0, 1 or 2 reach the child. The parent's ends
 * move into SpawnedChild, and the child's ends stay in local Pipe values.
 */
#include "support/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

// This is the current process environment, passed on when the request has no env of its own.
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

// The child's standard streams: `from` becomes `to`, in this order.
struct Redirect {
  int from, to;
};

// Ends posix_spawn_file_actions_t's life on every path.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { ::posix_spawn_file_actions_init(&actions); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

// The pointers point into `strings`, which must outlive them and not be resized. The trailing null
// pointer ends the array, as exec requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

Result<pid_t> spawn(char* const* argv, char* const* envp, const std::vector<Redirect>& redirects,
                    const std::filesystem::path& cwd) {
  FileActions files;
  for (const Redirect& r : redirects)
    ::posix_spawn_file_actions_adddup2(&files.actions, r.from, r.to);
  // The directory change follows the dup2 actions added above.
  if (!cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&files.actions, cwd.c_str());
  pid_t pid = -1;
  // argv[0] is taken as a path and is not searched in PATH. posix_spawn returns its error number
  // instead of setting errno.
  const int rc = ::posix_spawn(&pid, argv[0], &files.actions, nullptr, argv, envp);
  if (rc != 0) return std::error_code(rc, std::system_category());
  return pid;
}

// posix_spawn cannot start a child with a signal ignored that this process
// handles: fork, and set it in the child. This process has threads, so the
// child makes only async-signal-safe calls; why exec failed comes back on a
// close-on-exec pipe.
Result<pid_t> fork_and_exec(char* const* argv, char* const* envp,
                            const std::vector<Redirect>& redirects,
                            const std::filesystem::path& cwd, const std::vector<int>& signals) {
  auto report = make_pipe();
  if (!report) return report.error();
  const pid_t pid = ::fork();
  if (pid < 0) return std::error_code(errno, std::system_category());
  if (pid == 0) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigset_t blocked;
    ::sigemptyset(&blocked);
    // An ignored disposition and a blocked mask both survive execve, so the new program starts
    // with each listed signal ignored and blocked.
    for (const int sig : signals) {
      ::sigaction(sig, &ignore, nullptr);
      ::sigaddset(&blocked, sig);
    }
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    bool ready = true;
    for (const Redirect& r : redirects) ready = ready && ::dup2(r.from, r.to) >= 0;
    // execve is reached only if every dup2 and the chdir succeeded. Otherwise errno from the step
    // that failed is reported.
    if (ready && (cwd.empty() || ::chdir(cwd.c_str()) == 0)) ::execve(argv[0], argv, envp);
    const int error = errno;
    [[maybe_unused]] const auto n = ::write(report->write.get(), &error, sizeof error);
    ::_exit(127);
  }
  // The parent's copy of the write end must be closed, or the read below would never see
  // end-of-file after a successful exec.
  report->write.reset();
  int error = 0;
  ssize_t n;
  while ((n = ::read(report->read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  // End-of-file, with zero bytes read, means exec succeeded. A full int is the child's errno, and
  // the failed child is reaped before the error is returned.
  if (n != static_cast<ssize_t>(sizeof error)) return pid;
  ::waitpid(pid, nullptr, 0);
  return std::error_code(error, std::system_category());
}

}  // namespace

Result<SpawnedChild> spawn_child(const SpawnRequest& request) {
  // The child's ends are dup2'ed onto 0, 1 and 2, which clears their
  // close-on-exec flag; every other pipe end stays out of the child.
  if (request.argv.empty()) return std::make_error_code(std::errc::invalid_argument);
  Pipe in, out, err;
  // Only the wanted pipes are made. An unwanted Pipe keeps empty descriptors, and its moved-out
  // ends are empty in SpawnedChild.
  const std::pair<bool, Pipe*> pipes[] = {{request.pipe_input, &in},
                                          {request.pipe_output, &out},
                                          {request.error == ErrorStream::Pipe, &err}};
  for (const auto& [wanted, pipe] : pipes) {
    if (!wanted) continue;
    auto made = make_pipe();
    if (!made) return made.error();
    *pipe = std::move(*made);
  }
  std::vector<Redirect> redirects;
  if (request.pipe_input) redirects.push_back({in.read.get(), 0});
  if (request.pipe_output) redirects.push_back({out.write.get(), 1});
  if (request.error == ErrorStream::Pipe) redirects.push_back({err.write.get(), 2});
  if (request.error == ErrorStream::ToOutput)
    redirects.push_back({request.pipe_output ? out.write.get() : 1, 2});

  std::vector<std::string> args = request.argv;
  std::vector<char*> argv = pointers(args);
  std::vector<std::string> env = request.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp = pointers(env);
  // A given env replaces the environment entirely, even when empty. Without one, the child
  // inherits environ.
  char* const* const environment = request.env ? envp.data() : environ;
  const auto pid = request.ignored_and_blocked.empty()
                       ? spawn(argv.data(), environment, redirects, request.cwd)
                       : fork_and_exec(argv.data(), environment, redirects, request.cwd,
                                       request.ignored_and_blocked);
  if (!pid) return pid.error();
  SpawnedChild child;
  child.pid = *pid;
  child.input = std::move(in.write);
  child.output = std::move(out.read);
  child.error = std::move(err.read);
  return child;
}

}  // namespace korvella::test
