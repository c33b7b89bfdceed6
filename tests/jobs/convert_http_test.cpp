// POST /convert through the running service: a real multipart body in, the
// task followed through /progress, the result staged.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "jobs/media.hpp"
#include "registry/download_registry.hpp"
#include "support/http_client.hpp"
#include "support/test_service.hpp"
#include "tools/tool_test_support.hpp"

namespace korvella::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// All tests share one running service and reach it through this port.
std::uint16_t port() { return test_service().port; }

std::string tone_wav() {
  // The one-second tone is made with ffmpeg once per process and held in a function-local static,
  // so later calls only copy its bytes.
  static const std::string bytes = [] {
    const fs::path p = make_test_dir("media") / "tone.wav";
    make_media(p, "-f lavfi -i sine=frequency=440:duration=1 -c:a pcm_s16le");
    return read_whole(p);
  }();
  return bytes;
}

// Temp-dir entries of a request or job: spool files and working directories.
std::vector<std::string> leftovers() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(test_service().temp_dir)) {
    const std::string name = e.path().filename().string();
    // Only korvella- prefixed names count, and the korvella-downloads staging root is excluded
    // because a finished result stays there.
    if (name.rfind("korvella-", 0) == 0 && name != "korvella-downloads") out.push_back(name);
  }
  return out;
}

nlohmann::json follow(const std::string& task_id) {
  // Polls every 20 ms until the status is no longer running or GIVE_UP elapses, and returns the
  // last report either way so the caller's assertion shows it.
  const auto deadline = std::chrono::steady_clock::now() + GIVE_UP;
  nlohmann::json report;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto r = http_request(port(), "GET", "/progress/" + task_id);
    EXPECT_EQ(r.status, 200u) << r.body;
    report = nlohmann::json::parse(r.body, nullptr, false);
    if (report.value("status", "") != "running") break;
    std::this_thread::sleep_for(20ms);
  }
  return report;
}

TEST(ConvertHttp, UploadIsConvertedAndStaged) {
  // Field order, a field of another name and a repeated format: the last one wins.
  const auto r = post_form(port(), "/convert",
                           {{"format", "flac", std::nullopt, std::nullopt},
                            {"file", tone_wav(), "song.flac", "audio/flac"},
                            {"note", "ignored", std::nullopt, std::nullopt},
                            {"bitrate", "128", std::nullopt, std::nullopt},
                            {"format", " MP3 ", std::nullopt, "text/plain; charset=utf-8"}});
  // The reply carries only the task id; the conversion runs afterwards.
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  const auto body = nlohmann::json::parse(r.body);
  ASSERT_EQ(body.size(), 1u);
  const std::string task_id = body.at("taskId");

  const nlohmann::json report = follow(task_id);
  ASSERT_EQ(report["status"], "done") << report.dump();
  EXPECT_EQ(report["progress"], 100);
  ASSERT_TRUE(report["downloadId"].is_string());
  const auto staged = registry::DOWNLOADS().get_download(report["downloadId"].get<std::string>());
  ASSERT_TRUE(staged);
  // The name comes from the last format field, " MP3 ", trimmed and lowercased, not from the
  // earlier flac field or the upload's filename.
  EXPECT_EQ(staged->filename(), "converted.mp3");
  const nlohmann::json info = probe(*staged);
  ASSERT_EQ(info["streams"].size(), 1u);
  EXPECT_EQ(info["streams"][0]["codec_name"], "mp3");
  // The bitrate field of 128 reaches the encoder, which ffprobe reports in bits per second as a
  // string.
  EXPECT_EQ(info["streams"][0]["bit_rate"], "128000");
  // Both the request's spool file and the job's working directory must be gone.
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST(ConvertHttp, RefusedFormLeavesNothing) {
  // 4 MiB of filler shows that even a large spooled upload is removed when the format is refused.
  const std::string big(4 << 20, 'u');
  const auto r = post_form(
      port(), "/convert",
      {{"file", big, "big.bin", std::nullopt}, {"format", "opus", std::nullopt, std::nullopt}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, R"({"detail":"Unsupported output format."})");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  const auto empty = post_form(
      port(), "/convert",
      {{"file", "", "empty.wav", std::nullopt}, {"format", "wav", std::nullopt, std::nullopt}});
  // An empty file part gets its own message although the wav format is accepted.
  EXPECT_EQ(empty.status, 400u);
  EXPECT_EQ(empty.body, R"({"detail":"The uploaded file is empty."})");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A body without its closing boundary: the fields read before the end still
// count, and pass.
TEST(ConvertHttp, BodyEndingEarlyKeepsCompleteFields) {
  std::string body = multipart_body(
      {{"format", "wav", std::nullopt, std::nullopt}, {"file", tone_wav(), "t.wav", std::nullopt}});
  // Cuts the body before the final --boundary-- and ends it with a plain boundary line, so no
  // closing delimiter arrives.
  body.resize(body.rfind(std::string("--") + TEST_BOUNDARY + "--"));
  body += std::string("--") + TEST_BOUNDARY + "\r\n";
  const auto r = http_request(
      port(), "POST", "/convert",
      {{"Content-Type", std::string("multipart/form-data; boundary=") + TEST_BOUNDARY}}, body);
  ASSERT_EQ(r.status, 200u) << r.body;
  const nlohmann::json report = follow(nlohmann::json::parse(r.body).at("taskId"));
  EXPECT_EQ(report["status"], "done") << report.dump();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace korvella::test
