// A full temporary directory: a copy of korvella-service runs with its TMPDIR
// on a small tmpfs (out of space or out of inodes), and every job ends with
// its own message while the service goes on serving. Needs the right to
// mount (root); binds port 18080.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "reliability/reliability_support.hpp"
#include "service.hpp"

namespace korvella::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* CONVERSION_FAILED =
    "Conversion failed. Please upload a supported audio or video file containing an audio track.";
constexpr const char* WRITE_UPLOAD_FAILED = "Failed to write upload.";
constexpr const char* TEMP_DIR_FAILED = "Failed to create temp dir.";
constexpr const char* STAGING_FAILED = "Failed to stage the converted file.";
constexpr const char* AUDIO_DOWNLOAD_FAILED =
    "Could not download audio from YouTube. The video may be unavailable or region-locked.";
constexpr const char* VIDEO_DOWNLOAD_FAILED =
    "Could not download video. Try a different resolution.";
constexpr const char* VIDEO_STAGING_FAILED = "Failed to stage the video file.";

enum class Job { Convert, YoutubeAudio, YoutubeVideo };

struct FullCase {
  const char* name;
  const char* mount_options;  // of the tmpfs that is TMPDIR
  bool fill;                  // filled up to the last byte before the job starts
  Job job;
  double wav_seconds;  // Convert: the upload, 16-bit mono 44.1 kHz (88 KiB a second)
  const char* format;
  const char* message;  // the one the job must end with
};

// The inode counts include the tmpfs root itself. A conversion needs one for
// the spool file (renamed into the working directory as input_file), one for
// the working directory, one for ffmpeg's output and one for the staging
// root; a YouTube audio job one each for its directory, the fetched file,
// the output and the staging root; a video job one each for its directory,
// the video and the staging root.
const FullCase CASES[] = {
    {"UploadLargerThanTheDisk", "size=1m", false, Job::Convert, 20, "mp3", WRITE_UPLOAD_FAILED},
    {"OutputDoesNotFit", "size=1m", false, Job::Convert, 8, "wav", CONVERSION_FAILED},
    // One page left once the one-second upload (22 pages) is in: ffmpeg's
    // buffered output fails only as it writes the trailer, and ffmpeg then
    // still exits with 0, leaving a torn file that must not be staged.
    {"OutputTrailerDoesNotFit", "size=92k", false, Job::Convert, 1, "m4a", CONVERSION_FAILED},
    {"NoInodeForTheSpoolFile", "size=16m,nr_inodes=1", false, Job::Convert, 1, "mp3",
     TEMP_DIR_FAILED},
    {"NoInodeForTheWorkingDirectory", "size=16m,nr_inodes=2", false, Job::Convert, 1, "mp3",
     TEMP_DIR_FAILED},
    {"NoInodeForTheOutput", "size=16m,nr_inodes=3", false, Job::Convert, 1, "ogg",
     CONVERSION_FAILED},
    {"NoInodeForTheStagingRoot", "size=16m,nr_inodes=4", false, Job::Convert, 1, "flac",
     STAGING_FAILED},
    {"YoutubeAudioDiskFull", "size=64k", true, Job::YoutubeAudio, 0, "mp3", AUDIO_DOWNLOAD_FAILED},
    {"YoutubeAudioNoInodeForTheStagingRoot", "size=16m,nr_inodes=4", false, Job::YoutubeAudio, 0,
     "wav", STAGING_FAILED},
    {"YoutubeVideoDiskFull", "size=64k", true, Job::YoutubeVideo, 0, nullptr,
     VIDEO_DOWNLOAD_FAILED},
    {"YoutubeVideoNoInodeForTheStagingRoot", "size=16m,nr_inodes=3", false, Job::YoutubeVideo, 0,
     nullptr, VIDEO_STAGING_FAILED},
};

void PrintTo(const FullCase& c, std::ostream* os) { *os << c.name; }

std::string errno_text() { return std::strerror(errno); }

class FullTempDir : public ::testing::TestWithParam<FullCase> {
 protected:
  void SetUp() override {
    root_ = scratch_dir("korvella-full");
    app_ = root_ / "app";
    tmp_ = root_ / "tmp";
    for (const auto& d : {app_, tmp_}) fs::create_directories(d);
    if (!mount("size=1m")) GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << errno_text();
    unmount();
    install_service_copy(app_);
    service_ = spawn_service(app_, tmp_);
    ASSERT_EQ(service_.first_line, "Korvella local service listening on 127.0.0.1:18080\n");
  }

  void TearDown() override {
    kill_service(service_);
    if (mounted_) ::umount2(tmp_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  bool mount(const std::string& options) {
    mounted_ = ::mount("tmpfs", tmp_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    return mounted_;
  }

  // Fails when something of the service still holds the file system open.
  void unmount() {
    ASSERT_EQ(::umount2(tmp_.c_str(), 0), 0) << "unmount: " << errno_text();
    mounted_ = false;
  }

  // Starts the case's job; its task id.
  std::string start_job(const FullCase& c) {
    HttpResponse r;
    switch (c.job) {
      case Job::Convert:
        // Made once for both runs: every ffmpeg start may take seconds on a
        // busy machine.
        if (wav_.empty()) wav_ = tone_wav(c.wav_seconds);
        r = post_form(SERVICE_PORT, "/convert", convert_parts(wav_, c.format));
        break;
      case Job::YoutubeAudio:
        r = post_form(
            SERVICE_PORT, "/youtube/convert",
            {{"url", "https://www.youtube.com/watch?v=okVideo0001", std::nullopt, std::nullopt},
             {"format", c.format, std::nullopt, std::nullopt}});
        break;
      case Job::YoutubeVideo:
        r = post_form(SERVICE_PORT, "/youtube/download-video",
                      {{"url", "https://youtu.be/okVideo0002", std::nullopt, std::nullopt}});
        break;
    }
    return task_of(r);
  }

  // Takes every byte left on the mounted file system.
  void fill_up() {
    const platform::UniqueFd fd(
        ::open((tmp_ / "filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd) << errno_text();
    const std::string block(4096, 'x');
    while (::write(fd.get(), block.data(), block.size()) > 0) {
    }
    // A last partial page, byte by byte.
    while (::write(fd.get(), "x", 1) > 0) {
    }
  }

  void expect_health() {
    const auto r = http_request(SERVICE_PORT, "GET", "/health");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"status":"ok"})");
  }

  fs::path root_, app_, tmp_;
  std::string wav_;
  ServiceProcess service_;
  bool mounted_ = false;
};

TEST_P(FullTempDir, TheJobEndsWithItsOwnMessageAndTheServiceServesOn) {
  const FullCase& c = GetParam();
  ASSERT_TRUE(mount(c.mount_options)) << errno_text();
  if (c.fill) fill_up();
  expect_health();

  const std::string task_id = start_job(c);
  ASSERT_FALSE(task_id.empty());
  const auto report = follow(SERVICE_PORT, task_id);
  EXPECT_EQ(text_of(report, "status"), "error") << report.dump();
  EXPECT_EQ(text_of(report, "error"), c.message) << report.dump();
  EXPECT_TRUE(report["downloadId"].is_null());
  expect_health();
  // Nothing of the job stays on the full disk.
  EXPECT_EQ(leftovers(tmp_), std::vector<std::string>{});
  std::error_code ignored;
  fs::remove(tmp_ / "filler", ignored);
  unmount();

  // Room again: the same job succeeds on the same service.
  ASSERT_TRUE(mount("size=64m")) << errno_text();
  const auto again = follow(SERVICE_PORT, start_job(c));
  EXPECT_EQ(text_of(again, "status"), "done") << again.dump();
  expect_health();
  EXPECT_EQ(leftovers(tmp_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, FullTempDir, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvella::test
