// A service killed outright (SIGKILL, the OOM killer) removes nothing: the
// next start in the same TMPDIR removes what it left, while a second copy
// that shares the TMPDIR from a network namespace of its own (it binds
// 127.0.0.1:18080 there too) keeps its live work and finishes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "reliability/reliability_support.hpp"
#include "service.hpp"

namespace korvella::test {
namespace {

using namespace std::chrono_literals;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

std::set<std::string> added(const std::set<std::string>& now, const std::set<std::string>& before) {
  std::set<std::string> out;
  for (const auto& n : now)
    if (!before.contains(n)) out.insert(n);
  return out;
}

bool has_prefix(const std::set<std::string>& names, std::string_view prefix) {
  for (const auto& n : names)
    if (n.starts_with(prefix)) return true;
  return false;
}

std::optional<Child> child_running(const std::string& text, pid_t parent) {
  for (const Child& c : children(parent))
    if (c.state != 'Z' && c.cmdline.find(text) != std::string::npos) return c;
  return std::nullopt;
}

// Runs `body` on a thread of its own that has entered the network namespace
// of `pid`; the sockets it opens stay there, whoever uses them later.
template <class Body>
auto in_namespace_of(pid_t pid, Body body) {
  return std::async(std::launch::async,
                    [pid, body]() mutable {
                      const std::string ns = "/proc/" + std::to_string(pid) + "/ns/net";
                      const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
                      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
                        throw std::runtime_error("cannot enter " + ns);
                      ::close(fd);
                      return body();
                    })
      .get();
}

// An upload sent up to its middle on a connection of its own; the rest
// follows with finish().
class HalfUpload {
 public:
  explicit HalfUpload(std::unique_ptr<Connection> c, const std::string& wav)
      : c_(std::move(c)), body_(multipart_body(convert_parts(wav, "mp3"))) {
    const std::string head = "POST /convert HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n"
                             "Content-Type: multipart/form-data; boundary=" +
                             std::string(TEST_BOUNDARY) +
                             "\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
    EXPECT_TRUE(c_->send(head + body_.substr(0, body_.size() / 2)));
  }
  HttpResponse finish() {
    EXPECT_TRUE(c_->send(body_.substr(body_.size() / 2)));
    return c_->read_reply();
  }

 private:
  std::unique_ptr<Connection> c_;
  std::string body_;
};

class KilledRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare"))
      GTEST_SKIP() << "needs root and unshare for a second network namespace";
    fs::create_directories(tmp_);
    // Conversions held while the hold files exist: the killed run's until it
    // is killed, the copy's until the restart has swept, however long a busy
    // machine takes to get there.
    write_held_ffmpeg(root_ / "killed-ffmpeg", killed_hold_);
    write_held_ffmpeg(root_ / "other-ffmpeg", other_hold_);
    install_service_copy(app_, root_ / "killed-ffmpeg");
    // The copy beside it: the same program, started in a namespace of its own.
    install_service_copy(other_app_, root_ / "other-ffmpeg");
    fs::rename(other_app_ / "korvella-service", other_app_ / "korvella-service-bin");
    std::ofstream(other_app_ / "korvella-service")
        << "#!/bin/sh\nPATH=/usr/sbin:/sbin:$PATH exec unshare -n sh -c "
           "'ip link set lo up && exec \"$0\"' \"$(dirname \"$0\")/korvella-service-bin\"\n";
    fs::permissions(other_app_ / "korvella-service", fs::perms::owner_all);
  }
  void TearDown() override {
    for (ServiceProcess* s : {&killed_, &other_, &restarted_}) kill_service(*s);
    for (const pid_t g : groups_) ::kill(-g, SIGKILL);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Kills the service and, by process group, the tools it ran (nothing else
  // ends them once their service is gone).
  void kill_outright(ServiceProcess& s) {
    std::set<pid_t> groups;
    for (const Child& c : children(s.pid)) groups.insert(c.pgrp);
    ASSERT_EQ(::kill(s.pid, SIGKILL), 0);
    ASSERT_EQ(::waitpid(s.pid, nullptr, 0), s.pid);
    s.pid = -1;
    for (const pid_t g : groups) ::kill(-g, SIGKILL);
    groups_.insert(groups.begin(), groups.end());
    ASSERT_TRUE(eventually(
        [&] {
          for (const pid_t g : groups)
            if (!live_group_members(g).empty()) return false;
          return true;
        },
        GIVE_UP))
        << "a tool of the killed service still runs";
  }

  fs::path root_ = scratch_dir("korvella-killed");
  fs::path tmp_ = root_ / "tmp", app_ = root_ / "app", other_app_ = root_ / "other-app";
  fs::path staging_ = tmp_ / "korvella-downloads";
  fs::path killed_hold_ = root_ / "killed-hold", other_hold_ = root_ / "other-hold";
  ServiceProcess killed_, other_, restarted_;
  std::set<pid_t> groups_;
};

TEST_F(KilledRun, TheNextStartRemovesWhatItLeftAndACopyBesideItFinishesItsWork) {
  other_ = spawn_service(other_app_, tmp_);
  ASSERT_EQ(other_.first_line, "Korvella local service listening on 127.0.0.1:18080\n");
  killed_ = spawn_service(app_, tmp_);
  ASSERT_EQ(killed_.first_line, "Korvella local service listening on 127.0.0.1:18080\n");
  const pid_t killed = killed_.pid, other = other_.pid;
  const std::string short_wav = tone_wav(1.0), long_wav = tone_wav(10.0);

  // The run to be killed: a staged result, and a conversion, both downloads
  // and an upload under way, none of which ends by itself.
  const auto staged = follow(
      SERVICE_PORT, task_of(post_form(SERVICE_PORT, "/convert", convert_parts(short_wav, "mp3"))));
  ASSERT_EQ(text_of(staged, "status"), "done") << staged.dump();
  std::ofstream(killed_hold_) << "held";
  task_of(post_form(SERVICE_PORT, "/convert", convert_parts(long_wav, "flac")));
  task_of(post_form(SERVICE_PORT, "/youtube/download-video",
                    {{"url", "https://youtu.be/hangVideo05", std::nullopt, std::nullopt}}));
  task_of(post_form(SERVICE_PORT, "/youtube/convert",
                    {{"url", "https://youtu.be/hangAudio05", std::nullopt, std::nullopt},
                     {"format", "mp3", std::nullopt, std::nullopt}}));
  for (const char* text : {"-progress", "hangVideo05", "hangAudio05"})
    ASSERT_TRUE(eventually([&] { return child_running(text, killed).has_value(); }, GIVE_UP))
        << text;
  HalfUpload killed_upload(std::make_unique<Connection>(SERVICE_PORT), long_wav);
  ASSERT_TRUE(eventually([&] { return has_prefix(names_in(tmp_), "korvella-upload-"); }, GIVE_UP));
  const std::set<std::string> left = names_in(tmp_), left_results = names_in(staging_);
  for (const char* prefix : {"korvella-upload-", "ytvideo-", "ytaudio-"})
    EXPECT_TRUE(has_prefix(left, prefix)) << prefix << " in " << joined(left);
  EXPECT_EQ(left_results.size(), 1u) << joined(left_results);

  // The copy beside it: a staged result, and a conversion and an upload under
  // way, held until the restart has swept.
  const auto other_call = [&](auto body) { return in_namespace_of(other, body); };
  std::string kept_id;
  {
    const auto report = other_call([&] {
      return follow(SERVICE_PORT,
                    task_of(post_form(SERVICE_PORT, "/convert", convert_parts(short_wav, "wav"))));
    });
    ASSERT_EQ(text_of(report, "status"), "done") << report.dump();
    kept_id = text_of(report, "downloadId");
  }
  std::ofstream(other_hold_) << "held";
  const std::string converting = other_call(
      [&] { return task_of(post_form(SERVICE_PORT, "/convert", convert_parts(long_wav, "ogg"))); });
  ASSERT_TRUE(eventually([&] { return child_running("-progress", other).has_value(); }, GIVE_UP));
  HalfUpload other_upload(other_call([] { return std::make_unique<Connection>(SERVICE_PORT); }),
                          long_wav);
  ASSERT_TRUE(eventually(
      [&] { return has_prefix(added(names_in(tmp_), left), "korvella-upload-"); }, GIVE_UP));
  const std::set<std::string> live = added(names_in(tmp_), left);
  const std::set<std::string> live_results = added(names_in(staging_), left_results);
  ASSERT_TRUE(has_prefix(live, "korvella-")) << joined(live);
  ASSERT_EQ(live_results.size(), 1u);

  kill_outright(killed_);
  const std::set<std::string> after_kill = names_in(tmp_);
  for (const auto& n : left) EXPECT_TRUE(after_kill.contains(n)) << n << " went with the kill";

  restarted_ = spawn_service(app_, tmp_);
  ASSERT_EQ(restarted_.first_line, "Korvella local service listening on 127.0.0.1:18080\n");
  const std::set<std::string> now = names_in(tmp_), results_now = names_in(staging_);
  for (const auto& n : left) {
    if (n == "korvella-downloads") continue;  // shared with the live copy
    EXPECT_FALSE(now.contains(n)) << n << " of the killed run";
  }
  for (const auto& n : left_results)
    EXPECT_FALSE(results_now.contains(n)) << n << ", a result of the killed run";
  for (const auto& n : live) EXPECT_TRUE(now.contains(n)) << n << " of the live copy";
  for (const auto& n : live_results) EXPECT_TRUE(results_now.contains(n)) << n;

  // The copy's work was never touched: all of it ends well.
  fs::remove(other_hold_);
  const HttpResponse uploaded = other_upload.finish();
  const auto upload_report = other_call([&] { return follow(SERVICE_PORT, task_of(uploaded)); });
  EXPECT_EQ(text_of(upload_report, "status"), "done") << upload_report.dump();
  const auto conversion_report = other_call([&] { return follow(SERVICE_PORT, converting); });
  EXPECT_EQ(text_of(conversion_report, "status"), "done") << conversion_report.dump();
  const HttpResponse kept =
      other_call([&] { return http_request(SERVICE_PORT, "GET", "/download/" + kept_id); });
  EXPECT_EQ(kept.status, 200u);
  EXPECT_GT(kept.body.size(), 1000u);
}

// Run as root, a start could remove anything in a shared /tmp: entries named
// like ours that another user owns stay whole.
TEST_F(KilledRun, AStartLeavesEntriesOfAnotherUserWithTheirContents) {
  const std::string uuid = "0b6f3a52-9c1e-4d2a-8f47-2e5b9d0c7a13";
  const fs::path entries[] = {staging_, tmp_ / "korvella-downloads-Ab12Cd",
                              tmp_ / ("korvella-" + uuid), tmp_ / ("ytvideo-" + uuid)};
  for (const fs::path& dir : entries) {
    fs::create_directories(dir / uuid);
    std::ofstream(dir / uuid / "converted.mp3") << "theirs";
  }
  std::ofstream(tmp_ / "korvella-upload-Zz99Yy") << "theirs";
  for (const auto& e : fs::recursive_directory_iterator(tmp_))
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();

  restarted_ = spawn_service(app_, tmp_);
  ASSERT_EQ(restarted_.first_line, "Korvella local service listening on 127.0.0.1:18080\n");
  for (const fs::path& dir : entries) {
    std::ifstream in(dir / uuid / "converted.mp3");
    std::string bytes;
    in >> bytes;
    EXPECT_EQ(bytes, "theirs") << dir;
  }
  EXPECT_TRUE(fs::exists(tmp_ / "korvella-upload-Zz99Yy"));
}

}  // namespace
}  // namespace korvella::test
