// Faults around a conversion: clients that vanish mid-upload, an ffmpeg that
// dies mid-run, a staging root that is not what it should be.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>

#include "registry/download_registry.hpp"
#include "reliability/reliability_support.hpp"

namespace korvella::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view CONVERSION_FAILED =
    "Conversion failed. Please upload a supported audio or video file containing an audio track.";

bool has_spool_file(const fs::path& dir) {
  const auto names = leftovers(dir);
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return n.starts_with("korvella-upload-"); });
}

// Brings every worker's reactor and timers to life, so that descriptors the
// runtime opens once are in the baseline and not taken for leaks.
void warm_up(const Service& s, const std::string& wav) {
  for (int i = 0; i < 64; ++i) ASSERT_EQ(http_request(s.port, "GET", "/health").status, 200u);
  for (int i = 0; i < 16; ++i) {
    // A refused format: the form, upload included, is spooled and dropped.
    const auto r = post_form(s.port, "/convert", convert_parts(wav, "mp4"));
    ASSERT_EQ(r.status, 400u) << r.body;
  }
}

std::size_t settled_fd_count() {
  // Closing connections may still be on their way out.
  std::size_t count = open_fd_count();
  eventually(
      [&] {
        const std::size_t now = open_fd_count();
        const bool stable = now == count;
        count = now;
        return stable;
      },
      2s, 50ms);
  return count;
}

enum class Cut { InHead, InFormatField, MidFile, BeforeClosingBoundary, ChunkedMidFile };
constexpr Cut CUTS[] = {Cut::InHead, Cut::InFormatField, Cut::MidFile, Cut::BeforeClosingBoundary,
                        Cut::ChunkedMidFile};

TEST(ClientGone, MidUploadLeavesNoSpoolFileNoJobAndNoDescriptor) {
  const Service& s = service();
  // Large enough that half of it fills the server's first body chunk: the
  // upload is then surely being spooled when the client leaves.
  const std::string wav = tone_wav(10.0);
  warm_up(s, wav);
  ASSERT_EQ(leftovers(s.temp_dir), std::vector<std::string>{});
  const std::size_t fds_before = settled_fd_count();
  const std::size_t ffmpeg_runs_before = line_count(s.ffmpeg_log);

  const std::string body = test::multipart_body(convert_parts(wav, "mp3"));
  const std::string content_type =
      std::string("Content-Type: multipart/form-data; boundary=") + test::TEST_BOUNDARY + "\r\n";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
  const std::string sized_head = "POST /convert HTTP/1.1\r\n" + host + content_type +
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string chunked_head =
      "POST /convert HTTP/1.1\r\n" + host + content_type + "Transfer-Encoding: chunked\r\n\r\n";
  const std::size_t file_offset = body.find("RIFF");
  ASSERT_NE(file_offset, std::string::npos);

  int spooled_seen = 0;
  constexpr int ROUNDS = 500;
  for (int i = 0; i < ROUNDS; ++i) {
    const Cut cut = CUTS[i % std::size(CUTS)];
    const bool with_reset = (i / std::size(CUTS)) % 2 == 1;
    // Now and then wait until the upload is being spooled before leaving, so
    // that the connection surely goes away with a spool file open.
    const bool wait_for_spool = (cut == Cut::MidFile || cut == Cut::ChunkedMidFile) && i % 20 < 10;
    Connection c(s.port);
    switch (cut) {
      case Cut::InHead: ASSERT_TRUE(c.send(sized_head.substr(0, sized_head.size() / 2))); break;
      case Cut::InFormatField:
        ASSERT_TRUE(c.send(sized_head + body.substr(0, body.find("mp3"))));
        break;
      case Cut::MidFile:
        ASSERT_TRUE(
            c.send(sized_head + body.substr(0, file_offset + (body.size() - file_offset) / 2)));
        break;
      case Cut::BeforeClosingBoundary:
        ASSERT_TRUE(c.send(sized_head + body.substr(0, body.size() - 10)));
        break;
      case Cut::ChunkedMidFile: {
        const std::string part = body.substr(0, file_offset + (body.size() - file_offset) / 2);
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", part.size());
        ASSERT_TRUE(c.send(chunked_head + size_line + part + "\r\n"));
        break;
      }
    }
    if (wait_for_spool) {
      ASSERT_TRUE(eventually([&] { return has_spool_file(s.temp_dir); }, GIVE_UP, 1ms))
          << "round " << i << ": no spool file while the upload was under way";
      ++spooled_seen;
    }
    if (with_reset)
      c.reset();
    else
      c.close();
  }

  EXPECT_TRUE(eventually([&] { return leftovers(s.temp_dir).empty(); }, GIVE_UP))
      << "left behind: " << joined(leftovers(s.temp_dir));
  EXPECT_TRUE(eventually([&] { return open_fd_count() <= fds_before; }, GIVE_UP, 50ms))
      << "descriptors before " << fds_before << ", now " << open_fd_count();
  // No handler ran: a task would have started a job, and every job runs ffmpeg.
  EXPECT_EQ(line_count(s.ffmpeg_log), ffmpeg_runs_before);
  EXPECT_TRUE(children().empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.temp_dir / "korvella-downloads")));
  EXPECT_GT(spooled_seen, 0);
  std::printf(
      "[ figures ] %d aborted uploads (%d seen spooling), descriptors %zu before, %zu after\n",
      ROUNDS, spooled_seen, fds_before, open_fd_count());

  // And the service still converts.
  const auto r = post_form(s.port, "/convert", convert_parts(wav, "mp3"));
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto report = follow(s.port, nlohmann::json::parse(r.body).at("taskId"));
  EXPECT_EQ(text_of(report, "status"), "done") << report.dump();
}

class FfmpegKilled : public ::testing::TestWithParam<int> {};

TEST_P(FfmpegKilled, MidConversionEndsTheTaskWithTheConversionMessage) {
  const Service& s = service();
  // Two minutes of audio: the conversion runs long enough to be caught.
  const auto r = post_form(s.port, "/convert", convert_parts(tone_wav(120.0), "mp3", "320"));
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string task_id = nlohmann::json::parse(r.body).at("taskId");

  std::optional<Child> ffmpeg;
  ASSERT_TRUE(eventually([&] { return (ffmpeg = conversion_child()).has_value(); }, GIVE_UP, 2ms))
      << "the conversion never started";
  ASSERT_EQ(::kill(ffmpeg->pid, GetParam()), 0);

  const auto report = follow(s.port, task_id);
  EXPECT_EQ(text_of(report, "status"), "error") << report.dump();
  EXPECT_EQ(text_of(report, "error"), CONVERSION_FAILED);
  EXPECT_EQ(report.value("phase", ""), "convert");
  EXPECT_LT(report.value("progress", 100), 100);
  EXPECT_TRUE(report["downloadId"].is_null());
  // The working directory goes before the task reports the failure.
  EXPECT_EQ(leftovers(s.temp_dir), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.temp_dir / "korvella-downloads")));
  EXPECT_TRUE(eventually([] { return children().empty(); }, SOON)) << "a child was not reaped";
}

// SIGKILL leaves a torn output; SIGTERM lets ffmpeg finish its file and exit
// with 255, so only the exit code tells the failure.
INSTANTIATE_TEST_SUITE_P(Signals, FfmpegKilled, ::testing::Values(SIGKILL, SIGTERM),
                         [](const auto& info) { return info.param == SIGKILL ? "Kill" : "Term"; });

struct StagingRootCase {
  const char* name;
  bool stage_first;  // a result is staged before the root is replaced
  // Replaces the staging root; `elsewhere` is a directory outside TMPDIR.
  void (*replace)(const fs::path& root, const fs::path& elsewhere);
};

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.insert(fs::relative(e.path(), dir).string());
  return out;
}

void move_aside(const fs::path& root, const fs::path& elsewhere) {
  if (fs::exists(fs::symlink_status(root))) fs::rename(root, elsewhere / "old-root");
}

const StagingRootCase STAGING_ROOT_CASES[] = {
    {"LinkToADirectory", false,
     [](const fs::path& root, const fs::path& elsewhere) {
       fs::create_directory_symlink(elsewhere, root);
     }},
    {"LinkSwappedInWhileRunning", true,
     [](const fs::path& root, const fs::path& elsewhere) {
       move_aside(root, elsewhere);
       fs::create_directory_symlink(elsewhere, root);
     }},
    {"DanglingLink", true,
     [](const fs::path& root, const fs::path& elsewhere) {
       move_aside(root, elsewhere);
       fs::create_directory_symlink(elsewhere / "not-yet", root);
     }},
    {"PlainFile", true,
     [](const fs::path& root, const fs::path& elsewhere) {
       move_aside(root, elsewhere);
       std::ofstream(root) << "not a directory";
     }},
    {"DirectoryOfAnotherUser", true,
     [](const fs::path& root, const fs::path& elsewhere) {
       move_aside(root, elsewhere);
       fs::create_directory(root);
       if (::chown(root.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot chown (not root)";
     }},
};

void PrintTo(const StagingRootCase& c, std::ostream* os) { *os << c.name; }

class StagingRoot : public ::testing::TestWithParam<StagingRootCase> {};

// Another local user can make the name first in a shared /tmp: the results
// go to a private directory of our own instead, and nothing goes through or
// into what holds the name.
TEST_P(StagingRoot, ThatIsNotOursGivesWayToOneOfOurOwnAndNothingGoesThroughIt) {
  const Service& s = service();
  const std::string wav = tone_wav(1.0);
  const fs::path root = s.temp_dir / "korvella-downloads";
  if (GetParam().stage_first) {
    const auto r = post_form(s.port, "/convert", convert_parts(wav, "wav"));
    ASSERT_EQ(r.status, 200u) << r.body;
    ASSERT_EQ(text_of(follow(s.port, nlohmann::json::parse(r.body).at("taskId")), "status"),
              "done");
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(root)));
  }
  const fs::path elsewhere = make_dir("elsewhere");
  std::ofstream(elsewhere / "precious") << "keep";
  GetParam().replace(root, elsewhere);
  if (::testing::Test::IsSkipped()) return;
  const auto before = names_in(elsewhere);
  const auto root_type = fs::symlink_status(root).type();

  const auto r = post_form(s.port, "/convert", convert_parts(wav, "flac"));
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto report = follow(s.port, nlohmann::json::parse(r.body).at("taskId"));
  EXPECT_EQ(text_of(report, "status"), "done") << report.dump();
  const std::string download_id = text_of(report, "downloadId");
  const auto fetched = http_request(s.port, "GET", "/download/" + download_id);
  EXPECT_EQ(fetched.status, 200u);
  EXPECT_EQ(fetched.body.substr(0, 4), "fLaC");

  EXPECT_EQ(names_in(elsewhere), before) << "something was written through the staging root";
  EXPECT_EQ(fs::symlink_status(root).type(), root_type);
  if (root_type == fs::file_type::directory) {
    EXPECT_TRUE(fs::is_empty(root));
  }
  EXPECT_EQ(leftovers(s.temp_dir), std::vector<std::string>{});

  // Saved from the stand-in like from the root itself.
  const fs::path saved = make_dir("saved") / "song.flac";
  const auto save =
      http_request(s.port, "POST", "/save", {{"Content-Type", "application/json"}},
                   nlohmann::json{{"downloadId", download_id}, {"path", saved.string()}}.dump());
  EXPECT_EQ(save.status, 200u) << save.body;
  EXPECT_EQ(fs::file_size(saved), fetched.body.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, StagingRoot, ::testing::ValuesIn(STAGING_ROOT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvella::test
