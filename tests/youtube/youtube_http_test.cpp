// The four YouTube routes through the running service, as the page calls
// them: the layer's query refusals, the bytes on the wire, and one task of
// each job followed through /progress and /abort.
#include <stdlib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "jobs/media.hpp"
#include "support/http_client.hpp"
#include "support/test_service.hpp"

namespace korvella::testing {
namespace {

using namespace std::chrono_literals;

std::uint16_t port() { return test_service().port; }

// /progress/{id} until the task is no longer running.
nlohmann::json progress_until_end(const std::string& task_id) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  nlohmann::json report;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto r = http_request(port(), "GET", "/progress/" + task_id);
    if (r.status != 200) return nlohmann::json{{"http", r.status}};
    report = nlohmann::json::parse(r.body);
    if (report["status"] != "running") return report;
    std::this_thread::sleep_for(20ms);
  }
  return report;
}

FormPart text_part(std::string name, std::string value) {
  return FormPart{std::move(name), std::move(value), std::nullopt, std::nullopt};
}

std::string task_of(const HttpResponse& r) {
  EXPECT_EQ(r.status, 200u) << r.body;
  return nlohmann::json::parse(r.body).value("taskId", "");
}

TEST(YoutubeHttp, QueryWithoutOneUrlIsRefusedInPlainText) {
  for (const char* path : {"/youtube/info", "/youtube/formats"}) {
    for (const std::string query : {"", "?", "?x=1", "?url=a&url=b"}) {
      const auto r = http_request(port(), "GET", path + query);
      EXPECT_EQ(r.status, 400u) << path << query;
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_NE(r.body.find("`url`"), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find('{'), std::string::npos) << r.body;
    }
  }
}

TEST(YoutubeHttp, KeyOrderOnTheWire) {
  const auto info = http_request(port(), "GET", "/youtube/info?url=https%3A%2F%2Fyoutu.be%2FokVideo0001");
  EXPECT_EQ(info.status, 200u);
  EXPECT_EQ(info.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(info.body,
            R"({"videoId":"okVideo0001","title":"Fake Video okVideo0001","channelTitle":"Fake Channel",)"
            R"("thumbnail":"https://i.example/okVideo0001.jpg"})");

  const auto formats = http_request(port(), "GET", "/youtube/formats?url=https://youtu.be/okVideo0001");
  EXPECT_EQ(formats.status, 200u);
  EXPECT_EQ(formats.body,
            R"({"formats":[{"filesize":50000000,"format_id":"137","resolution":"1080p"},)"
            R"({"filesize":20000000,"format_id":"136","resolution":"720p"},)"
            R"({"filesize":0,"format_id":"18","resolution":"360p"}],)"
            R"("title":"Fake Video okVideo0001","videoId":"okVideo0001"})");

  const auto bad = http_request(port(), "GET", "/youtube/formats?url=");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, R"({"detail":"Invalid YouTube URL."})");
}

TEST(YoutubeHttp, AudioTaskThroughTheForm) {
  // A field of another case is another field: "Format" is skipped.
  const auto refused = post_form(port(), "/youtube/convert",
                                 {text_part("url", "https://youtu.be/okAudio0001"), text_part("Format", "mp3")});
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, R"({"detail":"Unsupported output format."})");

  // No bitrate field: "192". The last "format" field decides.
  const std::string task = task_of(post_form(
      port(), "/youtube/convert",
      {text_part("format", "wav"), text_part("url", "https://youtu.be/okAudio0001"), text_part("format", "MP3")}));
  const auto report = progress_until_end(task);
  EXPECT_EQ(report["status"], "done") << report.dump();
  EXPECT_EQ(report["progress"], 100);
  const auto file = http_request(port(), "GET", "/download/" + report.value("downloadId", ""));
  EXPECT_EQ(file.status, 200u);
  const auto saved = make_test_dir("youtube-http") / "result.mp3";
  write_whole(saved, file.body);
  const auto streams = probe(saved)["streams"];
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["codec_name"], "mp3");
  EXPECT_EQ(streams[0]["bit_rate"], "192000");
}

TEST(YoutubeHttp, VideoTaskAbortedThroughAbort) {
  ::setenv("FAKE_YTDLP_HANG_SECONDS", "30", 1);
  const std::string task =
      task_of(post_form(port(), "/youtube/download-video", {text_part("url", "https://youtu.be/hangVideo01")}));
  // Wait for the download's first progress line, then cancel.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto report = nlohmann::json::parse(http_request(port(), "GET", "/progress/" + task).body);
    if (report["progress"] == 10) break;
    std::this_thread::sleep_for(20ms);
  }
  const auto aborted = http_request(port(), "POST", "/abort/" + task);
  EXPECT_EQ(aborted.status, 200u);
  const auto report = progress_until_end(task);
  EXPECT_EQ(report["status"], "error");
  EXPECT_EQ(report["error"], "Could not download video. Try a different resolution.");
  ::unsetenv("FAKE_YTDLP_HANG_SECONDS");
}

}  // namespace
}  // namespace korvella::testing
