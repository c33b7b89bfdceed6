#pragma once
// What the fault, load and security tests share: the real service started
// in-process with tools that leave a trace, copies of korvella-service, and
// looks into /proc and the service's temporary directory. The HTTP client is
// the support's (support/http_client.hpp).
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"
#include "support/http_client.hpp"
#include "tools/tool_test_support.hpp"

namespace korvella::test {

namespace fs = std::filesystem;
using test::Headers;
using test::HttpResponse;

// The service of this test process. Every run of ffmpeg (also the ones the
// fake yt-dlp makes) appends its arguments to `ffmpeg_log`; every run of the
// fake yt-dlp appends a line to `ytdlp_log`. Environment variables for the
// tools (FAKE_YTDLP_HANG_SECONDS) must be set before the first call.
struct Service {
  std::uint16_t port = 0;
  fs::path root;       // private to this process; holds everything below
  fs::path temp_dir;   // the service's TMPDIR
  fs::path tools_dir;  // ffmpeg (a logging wrapper) and the fake yt-dlp
  fs::path ffmpeg_log;
  fs::path ytdlp_log;
};

// Starts the service on first use (worker threads: one per logical
// processor, as the real service); later calls return the same one.
const Service& service();

// A fresh private directory under the system's (or $KORVELLA_TEST_TMP).
fs::path scratch_dir(const std::string& prefix);

// A fresh directory under the service's root, outside its TMPDIR.
fs::path make_dir(const std::string& prefix);

inline constexpr const char* SYSTEM_FFMPEG = "/usr/bin/ffmpeg";
inline constexpr const char* SYSTEM_FFPROBE = "/usr/bin/ffprobe";

// Mono 16-bit WAV of a 440 Hz tone, made by the system ffmpeg.
std::string tone_wav(double seconds, int sample_rate = 44100);

// The stream codec names of a media file (ffprobe), "" when unreadable.
std::string audio_codec_of(const fs::path& file);

// "url=" and the percent-encoded watch address of `video_id`.
std::string youtube_query(std::string_view video_id);

// Names joined by blanks, for failure messages.
template <class Names>
std::string joined(const Names& names) {
  std::string out;
  for (const auto& n : names) out += std::string(n) + " ";
  return out;
}

// Lines in a log file (0 when it does not exist).
std::size_t line_count(const fs::path& file);

// Names in `dir` a request or job leaves behind: spool files and working
// directories ("korvella-*" except the staging root and its stand-in
// "korvella-downloads-*", "ytaudio-*", "ytvideo-*").
std::vector<std::string> leftovers(const fs::path& dir);

// Entries of /proc/self/fd.
std::size_t open_fd_count();

// A process as /proc shows it.
struct Child {
  pid_t pid = 0;
  char state = '?';     // 'Z' for a zombie
  pid_t pgrp = 0;       // its process group
  std::string cmdline;  // arguments joined by blanks
  std::string exe;      // empty when it cannot be read (zombie)
};
// The direct children of `parent` (of this process by default).
std::vector<Child> children(pid_t parent = 0);
// Every process of the group that is not a zombie, whoever its parent.
std::vector<Child> live_group_members(pid_t pgrp);

// The conversion child of `parent` (this process by default) once FFmpeg
// converts (its command line holds "-progress"); no zombie.
std::optional<Child> conversion_child(pid_t parent = 0);

// A copy of korvella-service (binds port 18080) run as a process of its own.
// `install_service_copy` puts it into `app` with `ffmpeg` linked beside it
// as "ffmpeg" and the fake yt-dlp as "yt-dlp".
void install_service_copy(const fs::path& app, const fs::path& ffmpeg = SYSTEM_FFMPEG);

// Writes dir/slow-ffmpeg: the system ffmpeg, holding its conversion runs
// (the ones with "-progress") to real time, so that one surely still runs.
fs::path write_real_time_ffmpeg(const fs::path& dir);

// Writes `file`: the system ffmpeg, whose conversion runs wait while `hold`
// exists before they start, so that one runs exactly as long as a test wants.
void write_held_ffmpeg(const fs::path& file, const fs::path& hold);

struct ServiceProcess {
  pid_t pid = -1;
  platform::UniqueFd output;  // its standard output and error
  std::string first_line;     // what it wrote first, line feed included
};
// How a copy starts besides its TMPDIR and this process's PATH.
struct Launch {
  std::vector<std::string> env{};  // more "NAME=value" entries
  // Signals it starts with ignored and blocked, as some launchers leave them.
  std::vector<int> ignored_and_blocked{};
};
// Starts app/korvella-service with TMPDIR `tmp`; returns once its first line
// is out (or after GIVE_UP).
ServiceProcess spawn_service(const fs::path& app, const fs::path& tmp, const Launch& launch = {});
// Kills a started copy (SIGKILL), reaps it and closes its output; a copy
// never started or already ended is left as it is.
void kill_service(ServiceProcess& service);

// Polls `done` until it holds or `limit` passes; its last answer.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

// The taskId of a job route's reply, which must be 200; "" when it has none.
std::string task_of(const HttpResponse& reply);

// A text member of a report; "" when absent, null or not a text.
std::string text_of(const nlohmann::json& report, const char* key);

// Follows /progress until the task leaves "running" or `limit` passes; the
// last report.
nlohmann::json follow(std::uint16_t port, const std::string& task_id,
                      std::chrono::milliseconds limit = std::chrono::seconds(120));

// "file" (a WAV) and "format" (and "bitrate" when given) for /convert.
std::vector<test::FormPart> convert_parts(const std::string& wav, const std::string& format,
                                          const std::string& bitrate = {});

}  // namespace korvella::test
