// Service start as a process: the tool lookup, the start lines, the stale
// staging root and a port that is taken. Runs copies of korvella-service.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service.hpp"
#include "support/spawn.hpp"

namespace korvella {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path make_temp_dir() {
  std::string pattern = "/tmp/korvella-start-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  return pattern;
}

struct Output {
  std::string out, err;
  bool exited = false;
  int exit_code = -1;  // when it exited by itself
};

// Runs `exe` with `args`, TMPDIR and the working directory given, until it
// exits or until stdout holds `until` (then `at_until` runs and it is
// killed), at most `limit`.
Output run(const fs::path& exe, const fs::path& tmpdir, const fs::path& cwd,
           const std::string& until, std::chrono::milliseconds limit = 10s,
           const std::vector<std::string>& args = {}, const std::function<void()>& at_until = {}) {
  std::vector<std::string> argv{exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = test::spawn_child(
      {.argv = std::move(argv),
       .env = std::vector<std::string>{"TMPDIR=" + tmpdir.string(), "PATH=/usr/bin:/bin"},
       .cwd = cwd,
       .error = test::ErrorStream::Pipe});
  Output result;
  if (!child) {
    ADD_FAILURE() << "cannot start " << exe << ": " << child.error().message();
    return result;
  }
  const pid_t pid = child->pid;
  const int out_fd = child->output.get(), err_fd = child->error.get();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = true;
  while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
    if (!until.empty() && result.out.find(until) != std::string::npos) {
      if (at_until) at_until();
      break;
    }
    pollfd fds[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
    if (::poll(fds, 2, 50) <= 0) continue;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const auto n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0)
        (i == 0 ? out_open : err_open) = false;
      else
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  // Both pipes closed: the process is ending; give it a moment to be reaped.
  const bool ending = !out_open && !err_open;
  for (int i = 0; i < (ending ? 200 : 1) && !result.exited; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      result.exited = true;
    else if (ending)
      ::usleep(10'000);
  }
  if (!result.exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

class ServiceStart : public ::testing::Test {
 protected:
  void SetUp() override {
    root = make_temp_dir();
    app = root / "app";
    tmp = root / "tmp";
    cwd = root / "cwd";
    for (const auto& d : {app, tmp, cwd}) fs::create_directories(d);
    fs::copy_file(fs::path(KORVELLA_BUILD_DIR) / "korvella-service", app / "korvella-service");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void add_tools() {
    fs::create_symlink("/usr/bin/ffmpeg", app / "ffmpeg");
    fs::create_symlink(fs::path(KORVELLA_TEST_DIR) / "fakes" / "yt-dlp", app / "yt-dlp");
  }
  fs::path stale_staging_file() {
    const auto file = tmp / "korvella-downloads" / "old-result" / "converted.mp3";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "stale";
    return file;
  }
  fs::path root, app, tmp, cwd;
};

TEST_F(ServiceStart, WithoutToolsOnlyTheYtdlpLineIsWritten) {
  const auto stale = stale_staging_file();
  const auto r = run(app / "korvella-service", tmp, cwd, "");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.err,
            "yt-dlp not found (res_dir=" + app.string() + ", exe_dir=" + app.string() + ")\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::exists(stale));
}

TEST_F(ServiceStart, WithoutFfmpegTheStagingRootIsLeftAlone) {
  fs::create_symlink(fs::path(KORVELLA_TEST_DIR) / "fakes" / "yt-dlp", app / "yt-dlp");
  const auto stale = stale_staging_file();
  const auto r = run(app / "korvella-service", tmp, cwd, "");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.err,
            "ffmpeg not found (res_dir=" + app.string() + ", exe_dir=" + app.string() + ")\n");
  EXPECT_TRUE(fs::exists(stale));
}

// Starts a copy in the background; returns its pid once it listens.
// `shell_setup` runs in its shell first (e.g. a ulimit); `args` are its
// arguments, quoted for the shell.
pid_t start_listening(const fs::path& exe, const fs::path& tmpdir, const fs::path& cwd,
                      const std::string& shell_setup = "", const std::string& args = "") {
  const fs::path log = tmpdir.parent_path() / "first.log";
  const std::string cmd = shell_setup + "cd '" + cwd.string() + "' && TMPDIR='" + tmpdir.string() +
                          "' exec '" + exe.string() + "' " + args + " > '" + log.string() +
                          "' 2>&1";
  const auto child = test::spawn_child({.argv = {"/bin/sh", "-c", cmd}, .pipe_output = false});
  EXPECT_TRUE(child) << "cannot start /bin/sh: " << child.error().message();
  const pid_t pid = child ? child->pid : -1;
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(log);
    std::string line;
    if (std::getline(in, line) && line.find("listening") != std::string::npos) return pid;
    ::usleep(20'000);
  }
  ADD_FAILURE() << "the first copy did not start";
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Asks the service on 18080 about a video: a lookup runs yt-dlp once. Returns
// once the service answered.
void look_up_a_video() {
  std::system("curl -s -m 30 -o /dev/null "
              "'http://127.0.0.1:18080/youtube/info?url=https%3A%2F%2Fyoutu.be%2FokVideo0001'");
}

constexpr auto PROGRAM_MODE = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;

// A program that writes who ran it to `marker`.
void plant(const fs::path& program, const fs::path& marker, uid_t owner) {
  std::ofstream(program) << "#!/bin/sh\nid > '" << marker.string() << "'\nexit 1\n";
  fs::permissions(program, PROGRAM_MODE);
  ASSERT_EQ(::lchown(program.c_str(), owner, owner), 0);
}

constexpr uid_t OTHER_ACCOUNT = 65534;

// Started from a shared folder (1777) where another account left an
// executable yt-dlp, with the one beside the program missing (a broken link):
// that file never runs, and the start reads as a missing yt-dlp after the
// line naming the file ignored.
TEST_F(ServiceStart, AToolThatAnotherAccountLeftInTheCurrentDirectoryNeverRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  fs::create_symlink("/usr/bin/ffmpeg", app / "ffmpeg");
  fs::create_symlink(root / "not-installed", app / "yt-dlp");
  const fs::path shared = root / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path marker = root / "ran-as-user";
  plant(shared / "yt-dlp", marker, OTHER_ACCOUNT);

  // Had it taken the file, it would listen: a lookup then runs it.
  const auto r = run(app / "korvella-service", tmp, shared, "\n", 10s, {}, look_up_a_video);
  EXPECT_TRUE(r.exited);
  const fs::path real_shared = fs::canonical(shared);
  EXPECT_EQ(r.err, "ignoring ./yt-dlp (" + (real_shared / "yt-dlp").string() +
                       "): " + real_shared.string() + " may be written by another account\n" +
                       "yt-dlp not found (res_dir=" + app.string() + ", exe_dir=" + app.string() +
                       ")\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(marker));
}

// The current directory's yt-dlp is the user's link to another account's
// link to a trusted program. Once the service listens, that account points its
// link at its own program: the lookup still runs the program that was checked.
TEST_F(ServiceStart, JobsRunTheToolThatWasCheckedNotWhereItsNameLeadsLater) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
  fs::create_symlink("/usr/bin/ffmpeg", app / "ffmpeg");
  const fs::path tools = root / "tools", theirs = root / "theirs";
  fs::create_directory(tools);
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), OTHER_ACCOUNT, OTHER_ACCOUNT), 0);
  const fs::path checked_ran = root / "checked-ran", planted_ran = root / "planted-ran";
  plant(tools / "yt-dlp", checked_ran, 0);
  plant(theirs / "planted", planted_ran, OTHER_ACCOUNT);
  const fs::path their_link = theirs / "yt-dlp";
  fs::create_symlink(tools / "yt-dlp", their_link);
  ASSERT_EQ(::lchown(their_link.c_str(), OTHER_ACCOUNT, OTHER_ACCOUNT), 0);
  fs::create_symlink(their_link, cwd / "yt-dlp");

  const pid_t service = start_listening(app / "korvella-service", tmp, cwd);
  fs::remove(their_link);
  fs::create_symlink(theirs / "planted", their_link);
  look_up_a_video();
  stop(service);
  EXPECT_TRUE(fs::exists(checked_ran));
  EXPECT_FALSE(fs::exists(planted_ran));
}

// Installed in a folder its group may write (0775) and started from inside
// it: the tools beside the program are the install's, not the current
// directory's, and count as they are.
TEST_F(ServiceStart, StartedInsideAnInstallFolderItsGroupMayWriteItFindsItsTools) {
  add_tools();
  fs::permissions(app, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                           fs::perms::others_exec);
  const auto r = run(app / "korvella-service", tmp, app, "\n");
  EXPECT_EQ(r.out, "Korvella local service listening on 127.0.0.1:18080\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ServiceStart, ListensAndClearsTheStaleStagingRoot) {
  add_tools();
  const auto stale = stale_staging_file();
  const auto r = run(app / "korvella-service", tmp, cwd, "\n");
  EXPECT_EQ(r.out, "Korvella local service listening on 127.0.0.1:18080\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(stale.parent_path().parent_path()));
}

TEST_F(ServiceStart, StandInStagingRootsOfAKilledRunAreClearedToo) {
  add_tools();
  const auto stale = tmp / "korvella-downloads-Ab12Cd" / "old-result" / "converted.mp3";
  fs::create_directories(stale.parent_path());
  std::ofstream(stale) << "stale";
  const auto elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "precious") << "keep";
  fs::create_directory_symlink(elsewhere, tmp / "korvella-downloads-Zz99Yy");
  const auto other_name = tmp / "korvella-downloads-not-ours";
  fs::create_directories(other_name);
  const auto r = run(app / "korvella-service", tmp, cwd, "\n");
  EXPECT_NE(r.out.find("listening"), std::string::npos);
  EXPECT_FALSE(fs::exists(stale.parent_path().parent_path()));
  EXPECT_TRUE(fs::exists(elsewhere / "precious"));
  EXPECT_TRUE(fs::exists(other_name));
}

TEST_F(ServiceStart, AStagingRootThatIsALinkIsRemovedNotFollowed) {
  add_tools();
  const auto elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "precious") << "keep";
  fs::create_directory_symlink(elsewhere, tmp / "korvella-downloads");
  const auto r = run(app / "korvella-service", tmp, cwd, "\n");
  EXPECT_NE(r.out.find("listening"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "korvella-downloads")));
  EXPECT_TRUE(fs::exists(elsewhere / "precious"));
}

TEST_F(ServiceStart, PortTakenWritesTheBindLineOnly) {
  add_tools();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;  // earlier tests may have left connections in TIME_WAIT
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(18080);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "port 18080 is busy";
  ASSERT_EQ(::listen(fd, 1), 0);
  const auto r = run(app / "korvella-service", tmp, cwd, "");
  ::close(fd);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Failed to bind 127.0.0.1:18080: Address already in use (os error 98)\n");
}

TEST_F(ServiceStart, ASecondCopyCannotBind) {
  add_tools();
  const pid_t first = start_listening(app / "korvella-service", tmp, cwd);
  const auto r = run(app / "korvella-service", tmp, cwd, "");
  stop(first);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Failed to bind 127.0.0.1:18080: Address already in use (os error 98)\n");
}

TEST_F(ServiceStart, ARestartBindsOverConnectionsOfTheLastRun) {
  add_tools();
  const pid_t first = start_listening(app / "korvella-service", tmp, cwd);
  // The service closes this connection itself, leaving it in TIME_WAIT.
  EXPECT_EQ(std::system("curl -s -H 'Connection: close' http://127.0.0.1:18080/health > /dev/null"),
            0);
  stop(first);
  const auto r = run(app / "korvella-service", tmp, cwd, "\n");
  EXPECT_EQ(r.out, "Korvella local service listening on 127.0.0.1:18080\n") << r.err;
}

// Each connection holds a descriptor. Started under a low soft limit (the
// usual one is 1024; 64 here), the service takes the hard limit and goes on
// answering past the soft one.
TEST_F(ServiceStart, IdleConnectionsPastTheSoftDescriptorLimitDoNotStopIt) {
  add_tools();
  const pid_t service = start_listening(app / "korvella-service", tmp, cwd, "ulimit -S -n 64 && ");
  // Fewer than the listen backlog beyond the limit: every connect returns
  // even where the service could not accept them.
  std::vector<int> idle;
  for (int i = 0; i < 150; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(18080);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
    idle.push_back(fd);
  }
  const int served = std::system("curl -fs -m 5 http://127.0.0.1:18080/health > /dev/null");
  for (int fd : idle) ::close(fd);
  stop(service);
  EXPECT_EQ(served, 0) << "no answer with 150 idle connections open";
}

constexpr const char* USAGE = "usage: korvella-service [--allow-origin ORIGIN]...\n";

// A mistyped origin would never match the page's Origin header: refused at
// start, before the service touches anything, with the reason.
TEST_F(ServiceStart, ArgumentsOtherThanGoodOriginsAreRefusedAtStart) {
  add_tools();
  const auto stale = stale_staging_file();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"--allow-origin", "http://127.0.0.1:5173/"},
       "--allow-origin \"http://127.0.0.1:5173/\": an origin ends after the host or port: no "
       "\"/\", path or query"},
      {{"--allow-origin=HTTP://127.0.0.1:5173"},
       "--allow-origin \"HTTP://127.0.0.1:5173\": a browser sends an origin in lower case"},
      {{"--allow-origin", "127.0.0.1:5173"},
       "--allow-origin \"127.0.0.1:5173\": an origin is scheme://host[:port], e.g. "
       "http://127.0.0.1:5173"},
      {{"--allow-origin", "http://localhost:80"},
       "--allow-origin \"http://localhost:80\": a browser leaves out the scheme's default port"},
      {{"--allow-origin", ""},
       "--allow-origin \"\": an origin is scheme://host[:port], e.g. http://127.0.0.1:5173"},
      // One bad origin spoils the good ones before it.
      {{"--allow-origin", "http://127.0.0.1:5173", "--allow-origin", "http://x:99999"},
       "--allow-origin \"http://x:99999\": the port is a number from 0 to 65535 without leading "
       "zeros"},
      {{"--allow-origin"}, "--allow-origin needs an origin"},
      {{"--port", "18081"}, "unknown argument \"--port\""},
      {{"http://127.0.0.1:5173"}, "unknown argument \"http://127.0.0.1:5173\""},
      {{"--allow-originx", "http://127.0.0.1:5173"}, "unknown argument \"--allow-originx\""},
  };
  for (const Case& c : cases) {
    const auto r = run(app / "korvella-service", tmp, cwd, "", 10s, c.args);
    const std::string what = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_TRUE(r.exited) << what;
    EXPECT_EQ(r.exit_code, 2) << what;
    EXPECT_EQ(r.err, "korvella-service: " + c.message + "\n" + USAGE) << what;
    EXPECT_EQ(r.out, "") << what;
  }
  EXPECT_TRUE(fs::exists(stale));
}

// The status of GET /health with that Origin header (none when empty).
int health_status(const std::string& origin) {
  std::string cmd = "curl -s -o /dev/null -w '%{http_code}' ";
  if (!origin.empty()) cmd += "-H 'Origin: " + origin + "' ";
  cmd += "http://127.0.0.1:18080/health";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return -1;
  char code[8] = {};
  const auto n = std::fread(code, 1, sizeof code - 1, pipe);
  ::pclose(pipe);
  return n ? std::atoi(code) : -1;
}

TEST_F(ServiceStart, AGivenOriginIsAdmittedExactlyAndNoOther) {
  add_tools();
  const pid_t service =
      start_listening(app / "korvella-service", tmp, cwd, "",
                      "--allow-origin http://127.0.0.1:5173 --allow-origin=https://dev.example");
  struct Case {
    const char* origin;
    int status;
  };
  const Case cases[] = {
      {"http://127.0.0.1:5173", 200}, {"https://dev.example", 200},
      {"korvella://localhost", 200},  {"", 200},  // the user's own curl
      {"http://127.0.0.1:5174", 403}, {"http://localhost:5173", 403},
      {"http://127.0.0.1", 403},      {"http://127.0.0.1:5173/", 403},
      {"http://dev.example", 403},    {"http://127.0.0.1:18080", 403},
  };
  for (const Case& c : cases) EXPECT_EQ(health_status(c.origin), c.status) << c.origin;
  stop(service);
}

TEST_F(ServiceStart, WithoutArgumentsNoLoopbackPageIsAdmitted) {
  add_tools();
  const pid_t service = start_listening(app / "korvella-service", tmp, cwd);
  EXPECT_EQ(health_status("korvella://localhost"), 200);
  EXPECT_EQ(health_status("http://127.0.0.1:5173"), 403);
  EXPECT_EQ(health_status("http://localhost:8000"), 403);
  stop(service);
}

// Installed, the programs are started through bin/ and from any directory:
// the service still finds the tools linked beside it.
TEST_F(ServiceStart, TheInstalledServiceFindsItsTools) {
  const fs::path prefix = root / "prefix";
  const std::string install =
      "'" KORVELLA_CMAKE_COMMAND "' --install '" KORVELLA_BUILD_DIR "' --prefix '" +
      prefix.string() + "' > '" + (root / "install.log").string() + "' 2>&1";
  ASSERT_EQ(std::system(install.c_str()), 0) << "cmake --install failed";
  const fs::path app_dir = prefix / "libexec" / "korvella";
  EXPECT_EQ(fs::read_symlink(app_dir / "ffmpeg"),
            fs::read_symlink(fs::path(KORVELLA_BUILD_DIR) / "ffmpeg"));
  const auto r = run(prefix / "bin" / "korvella-service", tmp, cwd, "\n");
  EXPECT_EQ(r.out, "Korvella local service listening on 127.0.0.1:18080\n") << r.err;
}

class FindTool : public ::testing::Test {
 protected:
  void SetUp() override {
    root = make_temp_dir();
    res = root / "res";
    exe = root / "exe";
    fs::create_directories(res);
    fs::create_directories(exe);
    saved_cwd = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(saved_cwd);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  static void touch(const fs::path& p) { std::ofstream(p) << "#!/bin/sh\n"; }
  fs::path root, res, exe, saved_cwd;
};

TEST_F(FindTool, ResourceDirectoryComesFirst) {
  touch(res / "yt-dlp");
  touch(exe / "yt-dlp");
  EXPECT_EQ(find_tool("yt-dlp", res, exe), res / "yt-dlp");
}

TEST_F(FindTool, ADirectoryOfThatNameDoesNotCount) {
  fs::create_directory(res / "yt-dlp");
  touch(exe / "yt-dlp");
  EXPECT_EQ(find_tool("yt-dlp", res, exe), exe / "yt-dlp");
}

TEST_F(FindTool, LinksAreFollowedAndBrokenOnesSkipped) {
  touch(root / "real");
  fs::create_symlink(root / "missing", res / "ffmpeg");
  fs::create_symlink(root / "real", exe / "ffmpeg");
  EXPECT_EQ(find_tool("ffmpeg", res, exe), exe / "ffmpeg");
}

TEST_F(FindTool, BareNameCountsOnlyWhenTheCurrentDirectoryHoldsIt) {
  fs::current_path(root);
  EXPECT_EQ(find_tool("ffmpeg", {}, {}), std::nullopt);
  touch(root / "ffmpeg");
  // The path checked, which the jobs run: not the name, looked up again.
  const fs::path checked = fs::canonical(root) / "ffmpeg";
  EXPECT_EQ(find_tool("ffmpeg", {}, {}), checked);
  EXPECT_EQ(find_tool("ffmpeg", res, exe), checked);
}

// What find_tool writes on stderr and then gives back, seen from the current
// directory `cwd` by the account `uid` (a forked child that dropped to it):
// first for the bare name, then with res_dir fallen back to `cwd`.
std::string find_as(uid_t uid, const fs::path& cwd) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDERR_FILENO);
    const gid_t gid = uid;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0 || ::chdir(cwd.c_str()) != 0)
      ::_exit(1);
    for (const fs::path& res : {fs::path(), cwd}) {
      const auto found = find_tool("yt-dlp", res, {});
      std::fprintf(stderr, "-> %s\n", found ? found->c_str() : "none");
    }
    std::fflush(stderr);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "(the child failed)";
  return text;
}

// In the current directory a tool counts only when nobody but the user or
// root can change what its canonical path runs, and then as that path. Each
// row is checked by an ordinary account, since root's files count as trusted.
TEST_F(FindTool, InTheCurrentDirectoryOnlyAProgramNoOtherAccountCanChangeCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other accounts";
  constexpr uid_t USER = 1000, OTHER = 65534;
  constexpr auto OWN = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                       fs::perms::others_read | fs::perms::others_exec;  // 0755
  constexpr auto GROUP_WRITES = OWN | fs::perms::group_write;            // 0775
  constexpr auto ANYONE_WRITES = fs::perms::all;                         // 0777
  constexpr auto SHARED = fs::perms::all | fs::perms::sticky_bit;        // 1777
  fs::permissions(root, OWN);
  const fs::path base = fs::canonical(root);

  const auto folder = [](const fs::path& p, fs::perms mode, uid_t owner) {
    fs::create_directories(p);
    fs::permissions(p, mode);
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
  };
  const auto program = [](const fs::path& p, fs::perms mode, uid_t owner) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, mode);
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
  };
  const auto link = [](const fs::path& target, const fs::path& p, uid_t owner) {
    fs::create_symlink(target, p);
    EXPECT_EQ(::lchown(p.c_str(), owner, owner), 0);
  };
  // Found: the canonical path. Refused: why, for the program at `resolved`.
  struct Outcome {
    fs::path resolved;
    std::string why;  // empty: found
  };
  const auto found = [](fs::path p) { return Outcome{std::move(p), ""}; };
  const auto refused = [](fs::path p, std::string why) {
    return Outcome{std::move(p), std::move(why)};
  };
  const auto writable = [](const fs::path& p) {
    return p.string() + " may be written by another account";
  };
  const auto theirs = [](const fs::path& p) { return p.string() + " belongs to another account"; };

  struct Case {
    const char* what;
    // Builds the row in `row` (the user's, 0755) with the current directory
    // `cwd` (the user's, 0755, unless the row changes it).
    std::function<Outcome(const fs::path& row, const fs::path& cwd)> build;
  };
  const Case cases[] = {
      {"our program in our folder",
       [&](const fs::path&, const fs::path& cwd) {
         program(cwd / "yt-dlp", OWN, USER);
         return found(cwd / "yt-dlp");
       }},
      {"our link to root's program",
       [&](const fs::path& row, const fs::path& cwd) {
         folder(row / "usr", OWN, 0);
         program(row / "usr" / "yt-dlp", OWN, 0);
         link(row / "usr" / "yt-dlp", cwd / "yt-dlp", USER);
         return found(row / "usr" / "yt-dlp");
       }},
      {"our link in a shared sticky folder to our program in a folder below a sticky one",
       [&](const fs::path& row, const fs::path& cwd) {
         folder(cwd, SHARED, 0);
         folder(row / "tmp", SHARED, 0);
         folder(row / "tmp" / "mine", OWN, USER);
         program(row / "tmp" / "mine" / "yt-dlp", OWN, USER);
         link(row / "tmp" / "mine" / "yt-dlp", cwd / "yt-dlp", USER);
         return found(row / "tmp" / "mine" / "yt-dlp");
       }},
      {"another account's link in the middle of the chain, to root's program",
       [&](const fs::path& row, const fs::path& cwd) {
         folder(row / "usr", OWN, 0);
         program(row / "usr" / "yt-dlp", OWN, 0);
         folder(row / "theirs", OWN, OTHER);
         link(row / "usr" / "yt-dlp", row / "theirs" / "yt-dlp", OTHER);
         link(row / "theirs" / "yt-dlp", cwd / "yt-dlp", USER);
         return found(row / "usr" / "yt-dlp");
       }},
      {"a program its group may write",
       [&](const fs::path&, const fs::path& cwd) {
         program(cwd / "yt-dlp", GROUP_WRITES, USER);
         return refused(cwd / "yt-dlp", writable(cwd / "yt-dlp"));
       }},
      {"a program in a folder its group may write",
       [&](const fs::path&, const fs::path& cwd) {
         folder(cwd, GROUP_WRITES, USER);
         program(cwd / "yt-dlp", OWN, USER);
         return refused(cwd / "yt-dlp", writable(cwd));
       }},
      {"our program in a shared sticky folder",
       [&](const fs::path&, const fs::path& cwd) {
         folder(cwd, SHARED, 0);
         program(cwd / "yt-dlp", OWN, USER);
         return refused(cwd / "yt-dlp", writable(cwd));
       }},
      {"another account's program in our folder",
       [&](const fs::path&, const fs::path& cwd) {
         program(cwd / "yt-dlp", OWN, OTHER);
         return refused(cwd / "yt-dlp", theirs(cwd / "yt-dlp"));
       }},
      {"our link to a program in a folder another account may write",
       [&](const fs::path& row, const fs::path& cwd) {
         folder(row / "open", ANYONE_WRITES, USER);
         program(row / "open" / "yt-dlp", OWN, USER);
         link(row / "open" / "yt-dlp", cwd / "yt-dlp", USER);
         return refused(row / "open" / "yt-dlp", writable(row / "open"));
       }},
      {"our link to another account's program",
       [&](const fs::path& row, const fs::path& cwd) {
         folder(row / "bin", OWN, USER);
         program(row / "bin" / "yt-dlp", OWN, OTHER);
         link(row / "bin" / "yt-dlp", cwd / "yt-dlp", USER);
         return refused(row / "bin" / "yt-dlp", theirs(row / "bin" / "yt-dlp"));
       }},
      {"our program in our folder inside another account's folder",
       [&](const fs::path& row, const fs::path& cwd) {
         folder(row / "x", OWN, OTHER);
         folder(row / "x" / "sub", OWN, USER);
         program(row / "x" / "sub" / "t", OWN, USER);
         link(row / "x" / "sub" / "t", cwd / "yt-dlp", USER);
         return refused(row / "x" / "sub" / "t", theirs(row / "x"));
       }},
      {"our program in our folder inside one anyone may write, not sticky",
       [&](const fs::path& row, const fs::path& cwd) {
         folder(row / "x", ANYONE_WRITES, 0);
         folder(row / "x" / "sub", OWN, USER);
         program(row / "x" / "sub" / "t", OWN, USER);
         link(row / "x" / "sub" / "t", cwd / "yt-dlp", USER);
         return refused(row / "x" / "sub" / "t", writable(row / "x"));
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path row = base / ("row" + std::to_string(n++));
    const fs::path cwd = row / "cwd";
    folder(row, OWN, USER);
    folder(cwd, OWN, USER);
    const Outcome outcome = c.build(row, cwd);
    std::string expected;
    if (outcome.why.empty()) {
      expected = "-> " + outcome.resolved.string() + "\n-> " + outcome.resolved.string() + "\n";
    } else {
      const fs::path in_res = cwd / "yt-dlp";
      expected = "ignoring ./yt-dlp (" + outcome.resolved.string() + "): " + outcome.why +
                 "\n-> none\nignoring " + in_res.string() +
                 (outcome.resolved == in_res ? "" : " (" + outcome.resolved.string() + ")") + ": " +
                 outcome.why + "\n-> none\n";
    }
    EXPECT_EQ(find_as(USER, cwd), expected);
  }
}

// The program's own folder is the install's, not a place others share: what
// lies there counts as it is, also when the program starts from inside it.
TEST_F(FindTool, TheProgramsOwnFolderIsTakenAsItIs) {
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                           fs::perms::others_exec);
  touch(exe / "yt-dlp");
  fs::permissions(exe / "yt-dlp", fs::perms::all);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((exe / "yt-dlp").c_str(), 65534, 65534), 0);
  }
  fs::current_path(exe);
  EXPECT_EQ(find_tool("yt-dlp", exe, exe), exe / "yt-dlp");
  EXPECT_EQ(find_tool("yt-dlp", res, exe), exe / "yt-dlp");
}

}  // namespace
}  // namespace korvella
