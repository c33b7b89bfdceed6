/*
 * Starts one in-process service that every reliability test in the binary shares, and supplies the
 * helpers those tests use around it. The first call to service() builds a scratch root with tmp
 * and tools directories, puts a logging ffmpeg wrapper and the fake yt-dlp in tools, and serves
 * the router on a detached thread; the port comes back through a promise. Other helpers write
 * ffmpeg wrapper scripts, spawn separate copies of the service binary, scan /proc for child
 * processes, make and probe media with the system ffmpeg and ffprobe, and poll /progress reports.
 * A global test environment removes the root at the end.
 */
#include "reliability/reliability_support.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>

#include "runtime.hpp"
#include "service.hpp"
#include "support/proc_file.hpp"
#include "support/spawn.hpp"
#include "text/ascii.hpp"

namespace korvella::test {
namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened yields an empty string rather than an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Checking the stream after the write turns a failed open or write into an exception.
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  // Each embedded quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s' for
  // /bin/sh.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Set only once the port is known; a binary that never calls service() leaves it null and teardown
// removes nothing.
Service* started = nullptr;

// Removes the service's directory once the tests are done; the process then
// ends with _exit, and whatever a job still does there fails quietly.
class RemoveServiceRoot : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!started) return;
    std::error_code ignored;
    fs::remove_all(started->root, ignored);
  }
};
// Registration runs at static initialization, and gtest takes ownership of the environment.
[[maybe_unused]] ::testing::Environment* const remove_service_root =
    ::testing::AddGlobalTestEnvironment(new RemoveServiceRoot);

Service* start() {
  auto* s = new Service;
  // With TMPDIR pointed at temp_dir below, whatever the service stages there can be inspected by
  // leftovers().
  s->root = scratch_dir("korvella-reliability");
  s->temp_dir = s->root / "tmp";
  s->tools_dir = s->root / "tools";
  fs::create_directories(s->temp_dir);
  fs::create_directories(s->tools_dir);
  s->ffmpeg_log = s->root / "ffmpeg.log";
  s->ytdlp_log = s->root / "yt-dlp.log";
  ::setenv("TMPDIR", s->temp_dir.c_str(), 1);
  ::setenv("FAKE_YTDLP_LOG", s->ytdlp_log.c_str(), 1);

  // exec keeps the process id: the child the service waits for is ffmpeg.
  const fs::path ffmpeg = s->tools_dir / "ffmpeg";
  // The wrapper appends its arguments to ffmpeg_log, one line per run, so tests can count runs
  // with line_count().
  write_file(ffmpeg, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + shell_quote(s->ffmpeg_log.string()) +
                         "\nexec " + SYSTEM_FFMPEG + " \"$@\"\n");
  fs::permissions(ffmpeg, fs::perms::owner_all);
  fs::create_symlink(fs::path(KORVELLA_TEST_DIR) / "fakes" / "yt-dlp", s->tools_dir / "yt-dlp");

  const ServiceState state{s->tools_dir / "yt-dlp", ffmpeg};
  new Runtime(0);  // never torn down: the process ends with _exit
  // Port 0 lets the kernel pick a free port, so port.get() below blocks until the listener exists
  // and reports it.
  std::promise<std::uint16_t> listening;
  auto port = listening.get_future();
  // The router is moved into the thread; the thread is detached, so the server runs until the
  // process ends.
  std::thread([&listening, router = build_router(state)]() mutable {
    ServeOptions options;
    options.port = 0;
    options.on_listening = [&listening](std::uint16_t p) { listening.set_value(p); };
    serve_local(std::move(router), std::move(options));
  }).detach();
  s->port = port.get();
  started = s;
  return s;
}

}  // namespace

fs::path scratch_dir(const std::string& prefix) {
  const char* base = std::getenv("KORVELLA_TEST_TMP");
  // mkdtemp replaces the six Xs in place, hence the mutable string; the base is /tmp when
  // KORVELLA_TEST_TMP is unset.
  std::string pattern = (base ? fs::path(base) : fs::path("/tmp")) / (prefix + "-XXXXXX");
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

const Service& service() {
  // A function-local static: the first caller starts the service once, even from several threads,
  // and later callers share it.
  static Service* s = start();
  return *s;
}

fs::path make_dir(const std::string& prefix) {
  // Unlike scratch_dir, this lives under the service root, so the teardown removes it; calling it
  // starts the service if needed.
  std::string pattern = (service().root / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::string tone_wav(double seconds, int sample_rate) {
  // Each call gets its own directory, so concurrent calls never share tone.wav; the directory is
  // removed after reading and only the bytes remain.
  const fs::path out = scratch_dir("korvella-reliability-media") / "tone.wav";
  const std::string cmd =
      std::string(SYSTEM_FFMPEG) +
      " -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=" +
      std::to_string(sample_rate) + ":duration=" + std::to_string(seconds) + " -c:a pcm_s16le " +
      shell_quote(out.string());
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + cmd);
  std::string bytes = read_file(out);
  fs::remove_all(out.parent_path());
  return bytes;
}

std::string audio_codec_of(const fs::path& file) {
  // Prints one codec name per audio stream with no header; a single mp3 stream gives "mp3" once
  // the trailing newline is stripped.
  const std::string cmd =
      std::string(SYSTEM_FFPROBE) +
      " -v error -select_streams a -show_entries stream=codec_name -of csv=p=0 " +
      shell_quote(file.string());
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  // A failed popen yields "", which matches no expected codec.
  if (!pipe) return {};
  std::string text;
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
  ::pclose(pipe);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string youtube_query(std::string_view video_id) {
  // The watch URL is already percent-encoded; video_id is appended as given, so it must be
  // query-safe.
  return "url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3D" + std::string(video_id);
}

std::size_t line_count(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // Any error ends the walk quietly, so a missing directory gives an empty list.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Download directories are not counted; any other entry starting korvella-, ytaudio- or
    // ytvideo- is.
    if (name == "korvella-downloads" || name.starts_with("korvella-downloads-")) continue;
    if (name.starts_with("korvella-") || name.starts_with("ytaudio-") ||
        name.starts_with("ytvideo-"))
      out.push_back(name);
  }
  return out;
}

std::size_t open_fd_count() {
  std::size_t n = 0;
  // The count includes the descriptor the iterator itself holds on /proc/self/fd.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

namespace {

// Every process /proc lists that `keep` accepts.
template <class Keep>
std::vector<Child> processes(Keep keep) {
  std::vector<Child> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only all-digit names are process directories.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = test::read_proc_file(it->path() / "stat");
    // pid (comm) state ppid pgrp ...: comm may hold blanks and parentheses.
    const auto close = stat.rfind(')');
    // A process that vanished between listing and reading leaves a short or empty stat, which is
    // skipped.
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    Child child;
    child.pid = static_cast<pid_t>(std::stol(name));
    child.state = stat[close + 2];
    char* rest = nullptr;
    // strtol leaves rest at the blank before pgrp, which the second strtol skips.
    const long ppid = std::strtol(stat.c_str() + close + 4, &rest, 10);
    child.pgrp = static_cast<pid_t>(std::strtol(rest, nullptr, 10));
    // Filtering first means only kept processes cost the cmdline and exe reads.
    if (!keep(static_cast<pid_t>(ppid), child)) continue;
    std::string cmdline = test::read_proc_file(it->path() / "cmdline");
    // Arguments are NUL-separated with a trailing NUL; blanks replace them and the trim drops the
    // trailing one.
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    child.cmdline = std::string(text::trim_blanks(cmdline));
    std::error_code link_error;
    // An unreadable link leaves exe empty instead of throwing.
    child.exe = fs::read_symlink(it->path() / "exe", link_error).string();
    out.push_back(std::move(child));
  }
  return out;
}

}  // namespace

std::vector<Child> children(pid_t parent) {
  // Zero or a negative parent means this process.
  const pid_t wanted = parent > 0 ? parent : ::getpid();
  return processes([wanted](pid_t ppid, const Child&) { return ppid == wanted; });
}

std::vector<Child> live_group_members(pid_t pgrp) {
  // Zombies are excluded, so a group whose members have exited but are unreaped counts as empty.
  return processes([pgrp](pid_t, const Child& c) { return c.pgrp == pgrp && c.state != 'Z'; });
}

std::optional<Child> conversion_child(pid_t parent) {
  for (const Child& c : children(parent))
    if (c.exe == SYSTEM_FFMPEG && c.cmdline.find("-progress") != std::string::npos &&
        c.state != 'Z')
      return c;
  return std::nullopt;
}

void install_service_copy(const fs::path& app, const fs::path& ffmpeg) {
  fs::create_directories(app);
  // copy_file throws if the target exists, so app must be fresh.
  fs::copy_file(fs::path(KORVELLA_BUILD_DIR) / "korvella-service", app / "korvella-service");
  fs::create_symlink(ffmpeg, app / "ffmpeg");
  fs::create_symlink(fs::path(KORVELLA_TEST_DIR) / "fakes" / "yt-dlp", app / "yt-dlp");
}

void kill_service(ServiceProcess& service) {
  if (service.pid > 0) {
    ::kill(service.pid, SIGKILL);
    ::waitpid(service.pid, nullptr, 0);
    service.pid = -1;
  }
  // Resetting output closes this end of the service's output pipe.
  service.output.reset();
}

fs::path write_real_time_ffmpeg(const fs::path& dir) {
  const fs::path ffmpeg = dir / "slow-ffmpeg";
  // Only runs with -progress get -re, which reads input at its native rate, so a conversion takes
  // about as long as its media.
  std::ofstream(ffmpeg) << "#!/bin/sh\ncase \" $* \" in *\" -progress \"*) exec " << SYSTEM_FFMPEG
                        << " -re \"$@\";; esac\nexec " << SYSTEM_FFMPEG << " \"$@\"\n";
  fs::permissions(ffmpeg, fs::perms::owner_all);
  return ffmpeg;
}

void write_held_ffmpeg(const fs::path& file, const fs::path& hold) {
  // Runs with -progress wait, checking every 50 ms, until the hold file is deleted, then fall
  // through to the real ffmpeg.
  write_file(file, "#!/bin/sh\ncase \" $* \" in *\" -progress \"*)\n  while [ -e " +
                       shell_quote(hold.string()) + " ]; do sleep 0.05; done;;\nesac\nexec " +
                       SYSTEM_FFMPEG + " \"$@\"\n");
  fs::permissions(file, fs::perms::owner_all);
}

ServiceProcess spawn_service(const fs::path& app, const fs::path& tmp, const Launch& launch) {
  const char* path = std::getenv("PATH");
  // The child's environment is just TMPDIR, PATH (with a fallback) and the launch's own entries.
  std::vector<std::string> env_store{"TMPDIR=" + tmp.string(),
                                     std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
  env_store.insert(env_store.end(), launch.env.begin(), launch.env.end());
  const std::string program = (app / "korvella-service").string();
  auto child = test::spawn_child({.argv = {program},
                                  .env = std::move(env_store),
                                  .error = test::ErrorStream::ToOutput,
                                  .ignored_and_blocked = launch.ignored_and_blocked});
  if (!child) throw std::runtime_error("cannot start " + program);
  ServiceProcess started;
  started.pid = child->pid;
  started.output = std::move(child->output);

  const auto deadline = Clock::now() + GIVE_UP;
  // Reads until a newline, end of stream or GIVE_UP; on timeout first_line may be partial, and it
  // may hold more than one line.
  while (started.first_line.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd pfd{started.output.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    char buf[512];
    const auto n = ::read(started.output.get(), buf, sizeof buf);
    // On end of stream or a read error the caller gets whatever arrived.
    if (n <= 0) break;
    started.first_line.append(buf, static_cast<std::size_t>(n));
  }
  return started;
}

std::string task_of(const HttpResponse& reply) {
  EXPECT_EQ(reply.status, 200u) << reply.body;
  // Parsing without exceptions gives a discarded value for a bad body, which is not an object, so
  // "" is returned.
  const auto body = nlohmann::json::parse(reply.body, nullptr, false);
  return body.is_object() ? body.value("taskId", "") : "";
}

std::string text_of(const nlohmann::json& report, const char* key) {
  if (!report.is_object()) return {};
  const auto it = report.find(key);
  // A missing key or a non-string value yields "", which no status comparison matches.
  return it != report.end() && it->is_string() ? it->get<std::string>() : std::string();
}

nlohmann::json follow(std::uint16_t port, const std::string& task_id,
                      std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  Connection connection(port);
  nlohmann::json report;
  for (;;) {
    // One keep-alive connection serves every poll.
    const auto r = connection.request("GET", "/progress/" + task_id);
    report = nlohmann::json::parse(r.body, nullptr, false);
    // Stops on a non-200 reply, any status other than running, or the deadline; a report still
    // running at the deadline is returned as it is.
    if (r.status != 200 || text_of(report, "status") != "running" || Clock::now() >= deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return report;
}

std::vector<test::FormPart> convert_parts(const std::string& wav, const std::string& format,
                                          const std::string& bitrate) {
  std::vector<test::FormPart> parts{{"format", format, std::nullopt, std::nullopt},
                                    {"file", wav, "tone.wav", "audio/wav"}};
  // An empty bitrate leaves the field out of the form.
  if (!bitrate.empty()) parts.push_back({"bitrate", bitrate, std::nullopt, std::nullopt});
  return parts;
}

}  // namespace korvella::test
