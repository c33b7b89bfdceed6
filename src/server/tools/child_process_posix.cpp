// POSIX branch of ChildProcess. Children are started by vfork and execve
// from one spawner thread of this file that lives as long as the process:
// each child asks for SIGKILL when its parent thread ends (PR_SET_PDEATHSIG),
// and that thread ends only with the process, so a tool never outlives the
// service however the service dies. A pidfd gives the asynchronous exit wait,
// waitpid reaps.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/retry.hpp"
#include "platform/unique_fd.hpp"
#include "registry/leftovers.hpp"
#include "tools/child_process.hpp"
#include "tools/pipe_reading.hpp"

extern char** environ;

namespace korvella::tools {
namespace asio = boost::asio;

namespace {

using platform::last_error;
using platform::UniqueFd;

// Descriptors handed to the child sit above 0-2, so that putting them in
// place never overwrites one that is still to be placed.
Result<UniqueFd> above_standard(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!moved) return last_error();
  return moved;
}

struct PipeEnds {
  UniqueFd read_end;
  UniqueFd write_end;
};

Result<PipeEnds> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_error();
  PipeEnds ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
  auto write_end = above_standard(std::move(ends.write_end));
  if (!write_end) return write_end.error();
  ends.write_end = std::move(*write_end);
  return ends;
}

Result<UniqueFd> open_null(int flags) {
  UniqueFd fd(::open("/dev/null", flags | O_CLOEXEC));
  if (!fd) return last_error();
  return above_standard(std::move(fd));
}

// Everything the child needs, made before it exists: between vfork and
// execve nothing is allocated and no lock is taken.
struct ExecPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdin_fd = -1;  // each close-on-exec and above 2
  int stdout_fd = -1;
  int stderr_fd = -1;
  int report_fd = -1;  // the child writes its errno here when it fails
  int max_fd = 0;      // for closing without close_range
  pid_t parent = -1;   // the service's process id, taken before the vfork
};

// The kernel's struct sigaction (x86-64, arm64): SIG_DFL is a null handler.
struct KernelSigaction {
  unsigned long handler = 0;
  unsigned long flags = 0;
  unsigned long restorer = 0;
  unsigned long mask = 0;
};
constexpr int LAST_SIGNAL = 64;
constexpr unsigned long KERNEL_SIGSET_SIZE = sizeof(unsigned long);

// What runs in the child is left alone by the sanitizers: it shares the
// service's memory until the exec.
[[noreturn]] __attribute__((noinline, no_sanitize("address", "thread"))) void
child_exit() noexcept {
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

[[noreturn]] __attribute__((noinline, no_sanitize("address", "thread"))) void child_fail(
    const ExecPlan& plan) noexcept {
  const int error = errno;
  ::syscall(SYS_write, plan.report_fd, &error, sizeof error);
  child_exit();
}

// The child between vfork and execve. It runs on the spawner's stack in the
// service's memory, so it makes raw system calls only: no allocation, no
// locks, nothing a sanitizer hooks.
[[noreturn]] __attribute__((noinline, no_sanitize("address", "thread"))) void exec_child(
    const ExecPlan& plan) noexcept {
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_fail(plan);
  // The service died before the death signal was set: nobody will ask for
  // this tool, and nothing would end it.
  if (::syscall(SYS_getppid) != plan.parent) child_exit();
  if (::syscall(SYS_setpgid, 0, 0) != 0) child_fail(plan);
  const int placed[][2] = {{plan.stdin_fd, STDIN_FILENO},
                           {plan.stdout_fd, STDOUT_FILENO},
                           {plan.stderr_fd, STDERR_FILENO}};
  for (const auto& [from, to] : placed)
    if (::syscall(SYS_dup3, from, to, 0) < 0) child_fail(plan);
  // Nothing beyond 0-2 survives the exec; the report pipe stays open until it.
  if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = STDERR_FILENO + 1; fd < plan.max_fd; ++fd)
      if (fd != plan.report_fd) ::syscall(SYS_close, fd);
  // The service's handlers must not run here, and an ignored signal would
  // stay ignored in the tool. The spawner has every signal blocked, so none
  // arrives before this.
  const KernelSigaction default_action;
  for (int sig = 1; sig <= LAST_SIGNAL; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP)
      ::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, KERNEL_SIGSET_SIZE);
  const unsigned long empty_mask = 0;
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty_mask, nullptr, KERNEL_SIGSET_SIZE) != 0)
    child_fail(plan);
  ::syscall(SYS_execve, plan.program, plan.argv, plan.envp);
  child_fail(plan);
}

// Kept apart so that nothing of the caller's frame changes between the two
// returns of vfork.
pid_t fork_and_exec(const ExecPlan& plan) noexcept {
  const pid_t pid = ::vfork();
  if (pid == 0) exec_child(plan);
  return pid;
}

// Runs on the spawner thread: the child's parent thread is then one that
// never ends before the process does. The exec outcome comes back through a
// close-on-exec pipe: end of file means the program runs.
Result<pid_t> spawn_here(ExecPlan plan) {
  auto report = make_pipe();
  if (!report) return report.error();
  plan.report_fd = report->write_end.get();
  plan.parent = ::getpid();
  const pid_t pid = fork_and_exec(plan);
  const auto fork_error = last_error();
  report->write_end.reset();
  if (pid < 0) return fork_error;
  int child_error = 0;
  const ssize_t n = platform::retry_on_eintr(
      [&] { return ::read(report->read_end.get(), &child_error, sizeof child_error); });
  if (n == 0) return pid;
  int ignored;
  platform::retry_on_eintr([&] { return ::waitpid(pid, &ignored, 0); });
  if (n != sizeof child_error) return std::make_error_code(std::errc::io_error);
  return std::error_code(child_error, std::system_category());
}

// The one thread that starts children. Callers hand it a plan and wait; it
// never ends, and it holds every signal blocked so that the child starts
// with none delivered.
class Spawner {
 public:
  static Result<Spawner*> instance() {
    static std::mutex creating;
    static Spawner* spawner = nullptr;  // leaked: it runs until the process ends
    std::lock_guard lock(creating);
    if (spawner) return spawner;
    auto made = std::make_unique<Spawner>();
    try {
      std::thread(&Spawner::run, made.get()).detach();
    } catch (const std::system_error& e) {
      return e.code();
    }
    spawner = made.release();
    return spawner;
  }

  Result<pid_t> spawn(const ExecPlan& plan) {
    std::lock_guard turn(turn_);
    std::unique_lock lock(mutex_);
    plan_ = &plan;
    wake_.notify_one();
    done_.wait(lock, [&] { return plan_ == nullptr; });
    return result_;
  }

 private:
  [[noreturn]] void run() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    for (;;) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return plan_ != nullptr; });
      const ExecPlan plan = *plan_;
      lock.unlock();
      Result<pid_t> result = spawn_here(plan);
      lock.lock();
      result_ = result;
      plan_ = nullptr;
      done_.notify_one();
    }
  }

  std::mutex turn_;  // one caller at a time
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const ExecPlan* plan_ = nullptr;
  Result<pid_t> result_ = std::error_code();
};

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
    const int r = platform::retry_on_eintr([&] {
      return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    });
    if (r < 0) return last_error();
    if (info.si_pid == 0) return std::nullopt;
    registry::LEFTOVERS().remove_process_group(pid);
    int status = 0;
    const pid_t reaped_pid =
        platform::retry_on_eintr([&] { return ::waitpid(pid, &status, WNOHANG); });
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
  auto null_in = open_null(O_RDONLY);
  if (!null_in) return null_in.error();
  UniqueFd null_out;
  PipeEnds out, err;
  // A piped stream gets the write end of its pipe, a discarded one the null
  // device.
  auto prepare = [&](OutputMode mode, PipeEnds& pipe) -> Result<int> {
    if (mode == OutputMode::Pipe) {
      auto made = make_pipe();
      if (!made) return made.error();
      pipe = std::move(*made);
      return pipe.write_end.get();
    }
    if (!null_out) {
      auto opened = open_null(O_WRONLY);
      if (!opened) return opened.error();
      null_out = std::move(*opened);
    }
    return null_out.get();
  };
  const auto stdout_fd = prepare(stdout_mode, out);
  if (!stdout_fd) return stdout_fd.error();
  const auto stderr_fd = prepare(stderr_mode, err);
  if (!stderr_fd) return stderr_fd.error();

  const std::string program = command.program.string();
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  ExecPlan plan;
  // execve, no PATH search: a bare name means the current directory.
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = environ;
  plan.stdin_fd = null_in->get();
  plan.stdout_fd = *stdout_fd;
  plan.stderr_fd = *stderr_fd;
  rlimit files{};
  constexpr rlim_t FD_SCAN_LIMIT = 1 << 20;
  plan.max_fd = static_cast<int>(::getrlimit(RLIMIT_NOFILE, &files) == 0
                                     ? std::min(files.rlim_cur, FD_SCAN_LIMIT)
                                     : FD_SCAN_LIMIT);

  auto spawner = Spawner::instance();
  if (!spawner) return spawner.error();
  // Started under the leftovers' lock: a check of the end before the start
  // would let a tool start after the end, on a busy machine long enough to
  // run for a while.
  const auto spawned =
      registry::LEFTOVERS().start_process_group([&] { return (*spawner)->spawn(plan); });
  if (!spawned) return spawned.error();
  const pid_t pid = *spawned;
  out.write_end.reset();
  err.write_end.reset();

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
  adopt(s.out, out.read_end);
  adopt(s.err, err.read_end);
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

}  // namespace korvella::tools
