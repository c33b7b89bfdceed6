// POSIX branch of ChildProcess: posix_spawn (glibc's is vfork-based and
// reports exec failures synchronously), a pidfd for the asynchronous exit
// wait, waitpid for reaping.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"
#include "registry/leftovers.hpp"
#include "tools/child_process.hpp"

extern char** environ;

namespace korvella::tools {
namespace asio = boost::asio;

namespace {

using platform::last_error;
using platform::UniqueFd;

struct PipeEnds {
  UniqueFd read_end;
  UniqueFd write_end;
};

// A pipe for a piped stream; no ends for a discarded one.
Result<PipeEnds> make_pipe(OutputMode mode) {
  if (mode != OutputMode::Pipe) return PipeEnds{};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_error();
  return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A posix_spawn object (file actions, attributes) from its init function to
// its destroy function.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { ok_ = Init(&object_) == 0; }
  ~SpawnObject() {
    if (ok_) Destroy(&object_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  bool ok() const noexcept { return ok_; }
  T* get() noexcept { return &object_; }

 private:
  T object_;
  bool ok_ = false;
};

using SpawnFileActions = SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                     ::posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

// stdin and a discarded stream read from / write to the null device; a piped
// stream gets the write end of its pipe. Nothing else survives into the child.
int add_stream_actions(posix_spawn_file_actions_t* actions, const PipeEnds& out,
                       const PipeEnds& err) {
  if (int rc = ::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0))
    return rc;
  const std::array<std::pair<int, int>, 2> streams{
      {{STDOUT_FILENO, out.write_end.get()}, {STDERR_FILENO, err.write_end.get()}}};
  for (auto [target, write_end] : streams) {
    int rc = write_end >= 0
                 ? ::posix_spawn_file_actions_adddup2(actions, write_end, target)
                 : ::posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0);
    if (rc) return rc;
  }
  return ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
}

// Default dispositions for every signal (the service may ignore SIGPIPE), an
// empty mask, and a process group of the child's own.
int set_attributes(posix_spawnattr_t* attr) {
  sigset_t defaults;
  ::sigfillset(&defaults);
  ::sigdelset(&defaults, SIGKILL);
  ::sigdelset(&defaults, SIGSTOP);
  sigset_t mask;
  ::sigemptyset(&mask);
  if (int rc = ::posix_spawnattr_setsigdefault(attr, &defaults)) return rc;
  if (int rc = ::posix_spawnattr_setsigmask(attr, &mask)) return rc;
  if (int rc = ::posix_spawnattr_setpgroup(attr, 0)) return rc;
  return ::posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                              POSIX_SPAWN_SETPGROUP);
}

std::uint32_t decode_wait_status(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 255u;
}

}  // namespace

struct ChildProcess::State {
  explicit State(const asio::any_io_executor& ex) : executor(ex), pidfd(ex) {}

  asio::any_io_executor executor;
  pid_t pid = -1;
  asio::posix::stream_descriptor pidfd;  // closed when pidfd_open failed
  std::optional<asio::readable_pipe> out;
  std::optional<asio::readable_pipe> err;
  bool reaped = false;
  std::uint32_t exit_code = 0;

  Result<std::optional<std::uint32_t>> poll() {
    if (reaped) return exit_code;
    // Seen ended but not yet reaped, the id still names this child: it leaves
    // the kept process groups before it can be handed to another process.
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return last_error();
    if (info.si_pid == 0) return std::nullopt;
    registry::LEFTOVERS().remove_process_group(pid);
    int status = 0;
    pid_t reaped_pid;
    do {
      reaped_pid = ::waitpid(pid, &status, WNOHANG);
    } while (reaped_pid < 0 && errno == EINTR);
    if (reaped_pid < 0) return last_error();
    if (reaped_pid == 0) return std::make_error_code(std::errc::resource_unavailable_try_again);
    reaped = true;
    exit_code = decode_wait_status(status);
    boost::system::error_code ignored;
    pidfd.close(ignored);
    return exit_code;
  }
};

namespace {

using State = ChildProcess::State;

asio::awaitable<Result<std::uint32_t>> wait_for_exit(State& s) {
  for (;;) {
    const auto polled = s.poll();
    if (!polled) co_return polled.error();
    if (*polled) co_return **polled;
    if (s.pidfd.is_open()) {
      auto [ec] = co_await s.pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::error_code(ec);
    } else {
      // No pidfd (descriptor limit reached): poll.
      asio::steady_timer timer(s.executor, std::chrono::milliseconds(20));
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::error_code(ec);
    }
  }
}

asio::awaitable<void> wait_quietly(State& s) { (void)co_await wait_for_exit(s); }

asio::awaitable<void> drain_if_open(std::optional<asio::readable_pipe>& pipe) {
  if (pipe && pipe->is_open()) co_await drain_pipe(*pipe);
}

// Keeps an abandoned child's pipes flowing until it ends, then reaps it. The
// pipes are closed once it has ended, even if a grandchild still holds them.
asio::awaitable<void> reap_abandoned(std::unique_ptr<State> s) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (wait_quietly(*s) || (drain_if_open(s->out) && drain_if_open(s->err)));
  if (first.index() == 1) co_await wait_quietly(*s);
}

}  // namespace

Result<ChildProcess> ChildProcess::start(const asio::any_io_executor& executor,
                                         const ToolCommand& command, OutputMode stdout_mode,
                                         OutputMode stderr_mode) {
  auto out = make_pipe(stdout_mode);
  if (!out) return out.error();
  auto err = make_pipe(stderr_mode);
  if (!err) return err.error();

  SpawnFileActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return std::make_error_code(std::errc::not_enough_memory);
  if (int rc = add_stream_actions(actions.get(), *out, *err))
    return std::error_code(rc, std::system_category());
  if (int rc = set_attributes(attributes.get())) return std::error_code(rc, std::system_category());

  const std::string program = command.program.string();
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // Once the service is ending nothing new is started.
  if (registry::LEFTOVERS().ending()) return std::make_error_code(std::errc::operation_canceled);
  // posix_spawn, not posix_spawnp: a bare name means the current directory.
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                             environ))
    return std::error_code(rc, std::system_category());
  out->write_end.reset();
  err->write_end.reset();
  // The end of the service may have begun meanwhile: the child is then
  // killed at once, and reaped like any other.
  registry::LEFTOVERS().add_process_group(pid);

  auto state = std::make_unique<State>(executor);
  state->pid = pid;
  ChildProcess child(std::move(state));
  State& s = *child.state_;

  boost::system::error_code ec;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd) {
    s.pidfd.assign(pidfd.get(), ec);
    if (!ec) pidfd.release();
  }
  auto adopt = [&](std::optional<asio::readable_pipe>& pipe, UniqueFd& read_end) {
    if (!read_end) return;
    pipe.emplace(executor);
    pipe->assign(read_end.get(), ec);
    if (!ec) read_end.release();
  };
  adopt(s.out, out->read_end);
  adopt(s.err, err->read_end);
  // A descriptor Asio could not take is closed: the child then sees a broken
  // pipe, and it is still reaped like any other.
  return child;
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}

ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess::~ChildProcess() {
  if (!state_ || state_->reaped) return;
  try {
    auto executor = state_->executor;
    asio::co_spawn(executor, reap_abandoned(std::move(state_)), asio::detached);
  } catch (...) {
    // Out of memory: the child stays a zombie until the service ends.
  }
}

asio::readable_pipe* ChildProcess::stdout_pipe() noexcept {
  return state_->out ? &*state_->out : nullptr;
}

asio::readable_pipe* ChildProcess::stderr_pipe() noexcept {
  return state_->err ? &*state_->err : nullptr;
}

Result<std::optional<std::uint32_t>> ChildProcess::try_wait() { return state_->poll(); }

asio::awaitable<Result<std::uint32_t>> ChildProcess::wait() { return wait_for_exit(*state_); }

Result<void> ChildProcess::terminate() noexcept {
  if (!state_ || state_->reaped) return std::make_error_code(std::errc::no_such_process);
  if (::kill(-state_->pid, SIGKILL) == 0) return {};
  // The tool left its process group: it alone can still be reached.
  if (errno == ESRCH && ::kill(state_->pid, SIGKILL) == 0) return {};
  return last_error();
}

long ChildProcess::id() const noexcept { return state_ ? static_cast<long>(state_->pid) : -1; }

asio::awaitable<void> drain_pipe(asio::readable_pipe& pipe) {
  std::array<char, 8192> buffer;
  for (;;) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace korvella::tools
