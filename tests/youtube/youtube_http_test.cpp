// The four YouTube routes through the running service, as the page calls
// them: the layer's query refusals, the bytes on the wire, one task of each
// job followed through /progress and /abort, the address that yt-dlp is
// given, and each kind of fetched audio converted.
#include <stdlib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "jobs/media.hpp"
#include "support/http_client.hpp"
#include "support/test_service.hpp"
#include "youtube/youtube_test_support.hpp"

namespace korvella::test {
namespace {

using namespace std::chrono_literals;

std::uint16_t port() { return test_service().port; }

// /progress/{id} until the task is no longer running.
nlohmann::json progress_until_end(const std::string& task_id) {
  const auto deadline = std::chrono::steady_clock::now() + GIVE_UP;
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

// A text field sent as a file part, as a browser sends a file input.
FormPart file_part(std::string name, std::string value) {
  std::string filename = name + ".txt";
  return FormPart{std::move(name), std::move(value), std::move(filename), "text/plain"};
}

// Each field of the two forms is read by its exact name, as text even when
// it comes as a file, and takes its default when absent; other parts are
// skipped unread.
TEST(YoutubeHttp, FormFieldsAreTextByNameWithDefaults) {
  const test::FakeYtdlpLog log(make_test_dir("form-log") / "yt-dlp.jsonl");
  const FormPart upload{"file", std::string(1 << 20, 'x'), "clip.mp4", "video/mp4"};
  const std::string best = "best[ext=mp4]/bestvideo[ext=mp4]+bestaudio[ext=m4a]/best";
  struct Case {
    std::string label;
    std::string path;
    std::vector<FormPart> parts;
    std::string refusal;   // the 400's detail, or empty for a started job
    std::string selector;  // a started video job: yt-dlp's "-f" value
  };
  // "nofile": the fetch writes nothing, so a started job ends quickly with
  // its own message. Each address is already the one yt-dlp gets.
  const auto url = [](const std::string& id) {
    return "https://www.youtube.com/watch?v=nofile" + id;
  };
  const std::vector<Case> cases = {
      {"audio, fields as files",
       "/youtube/convert",
       {file_part("url", url("Form1")), file_part("format", "mp3"), file_part("bitrate", "320")},
       "",
       ""},
      {"audio, other parts skipped",
       "/youtube/convert",
       {upload, text_part("note", "x"), text_part("url", url("Form2")), text_part("format", "wav")},
       "",
       ""},
      {"audio, no url",
       "/youtube/convert",
       {text_part("format", "wav")},
       "Please provide a valid YouTube video URL.",
       ""},
      {"audio, no format",
       "/youtube/convert",
       {text_part("url", url("Form3"))},
       "Unsupported output format.",
       ""},
      {"audio, names are exact",
       "/youtube/convert",
       {text_part("URL", url("Form3")), text_part("format", "wav")},
       "Please provide a valid YouTube video URL.",
       ""},
      {"video, no format_id",
       "/youtube/download-video",
       {text_part("url", url("Form4"))},
       "",
       best},
      {"video, fields as files",
       "/youtube/download-video",
       {file_part("url", url("Form5")), file_part("format_id", "137")},
       "",
       "137[ext=mp4]+bestaudio[ext=m4a]/137/best[ext=mp4]"},
      {"video, other parts skipped",
       "/youtube/download-video",
       {text_part("url", url("Form6")), upload, text_part("Format_id", "137")},
       "",
       best},
      {"video, no url",
       "/youtube/download-video",
       {text_part("format_id", "137")},
       "Invalid YouTube URL.",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto r = post_form(port(), c.path, c.parts);
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.status, 400u);
      EXPECT_EQ(r.body, nlohmann::json({{"detail", c.refusal}}).dump());
      continue;
    }
    const auto report = progress_until_end(task_of(r));
    EXPECT_EQ(report["error"], c.selector.empty()
                                   ? "Download finished but no audio file found."
                                   : "Could not download video. Try a different resolution.");
  }
  const auto runs = log.runs();
  for (const auto& c : cases) {
    if (c.selector.empty()) continue;
    SCOPED_TRACE(c.label);
    const auto url_part = std::find_if(c.parts.begin(), c.parts.end(),
                                       [](const FormPart& p) { return p.name == "url"; });
    int seen = 0;
    for (const auto& args : runs) {
      if (args.empty() || args.back() != url_part->data) continue;
      ++seen;
      ASSERT_GE(args.size(), 2u);
      EXPECT_EQ(args[0], "-f");
      EXPECT_EQ(args[1], c.selector);
    }
    EXPECT_EQ(seen, 1);
  }
}

// The two routes are POSTs of a multipart form.
TEST(YoutubeHttp, FormRoutesTakeOnlyMultipartPosts) {
  for (const std::string path : {"/youtube/convert", "/youtube/download-video"}) {
    SCOPED_TRACE(path);
    const auto urlencoded =
        http_request(port(), "POST", path, {{"Content-Type", "application/x-www-form-urlencoded"}},
                     "url=https%3A%2F%2Fyoutu.be%2FnofileForm7&format=wav");
    EXPECT_EQ(urlencoded.status, 415u);
    EXPECT_EQ(urlencoded.body, "Expected request with `Content-Type: multipart/form-data`");
    EXPECT_EQ(http_request(port(), "GET", path).status, 405u);
  }
}

TEST(YoutubeHttp, KeyOrderOnTheWire) {
  const auto info =
      http_request(port(), "GET", "/youtube/info?url=https%3A%2F%2Fyoutu.be%2FokVideo0001");
  EXPECT_EQ(info.status, 200u);
  EXPECT_EQ(info.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(
      info.body,
      R"({"videoId":"okVideo0001","title":"Fake Video okVideo0001","channelTitle":"Fake Channel",)"
      R"("thumbnail":"https://i.example/okVideo0001.jpg"})");

  const auto formats =
      http_request(port(), "GET", "/youtube/formats?url=https://youtu.be/okVideo0001");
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
  const auto refused =
      post_form(port(), "/youtube/convert",
                {text_part("url", "https://youtu.be/okAudio0001"), text_part("Format", "mp3")});
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, R"({"detail":"Unsupported output format."})");

  // No bitrate field: "192". The last "format" field decides.
  const std::string task = task_of(
      post_form(port(), "/youtube/convert",
                {text_part("format", "wav"), text_part("url", "https://youtu.be/okAudio0001"),
                 text_part("format", "MP3")}));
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

// The hanging download would end by itself (without a file, so with the same
// message) only after a minute.
TEST(YoutubeHttp, VideoTaskAbortedThroughAbort) {
  ::setenv("FAKE_YTDLP_HANG_SECONDS", std::to_string(HANG.count()).c_str(), 1);
  const std::string task = task_of(post_form(port(), "/youtube/download-video",
                                             {text_part("url", "https://youtu.be/hangVideo01")}));
  // Wait for the download's first progress line, then cancel.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto report =
            nlohmann::json::parse(http_request(port(), "GET", "/progress/" + task).body);
        return report["progress"] == 10;
      },
      GIVE_UP));
  const auto asked = std::chrono::steady_clock::now();
  const auto aborted = http_request(port(), "POST", "/abort/" + task);
  EXPECT_EQ(aborted.status, 200u);
  const auto report = progress_until_end(task);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, SOON);
  EXPECT_EQ(report["status"], "error");
  EXPECT_EQ(report["error"], "Could not download video. Try a different resolution.");
  ::unsetenv("FAKE_YTDLP_HANG_SECONDS");
}

// Every byte but letters and digits escaped, as a query value.
std::string query_value(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

TEST(YoutubeHttp, YtdlpGetsTheWatchAddressOfTheIdNotTheText) {
  const test::FakeYtdlpLog log(make_test_dir("address-log") / "yt-dlp.jsonl");
  // "nofile": the lookups answer as for any video, the downloads write
  // nothing, so the jobs end quickly with their own messages.
  const std::string canonical = "https://www.youtube.com/watch?v=nofileAddr1";
  const std::vector<std::string> typed = {
      " https://www.youtube.com/watch?feature=share&v=nofileAddr1&t=3 ",
      "https://youtu.be/nofileAddr1?si=x",
      "https://m.youtube.com/shorts/nofileAddr1",
      // www.youtube.com to our parser; evil.example to Python's urlsplit,
      // which yt-dlp's generic extractor uses.
      "https://www.youtube.com\\@evil.example/watch?v=nofileAddr1",
  };
  // The lookups side by side: each run of the fake takes a while to start.
  std::vector<std::future<unsigned>> lookups;
  std::vector<std::pair<std::string, std::string>> tasks;  // id, message it ends with
  for (const auto& url : typed) {
    for (const char* route : {"/youtube/info?url=", "/youtube/formats?url="}) {
      lookups.push_back(std::async(std::launch::async, [route, url] {
        return http_request(port(), "GET", route + query_value(url)).status;
      }));
    }
    tasks.emplace_back(task_of(post_form(port(), "/youtube/convert",
                                         {text_part("url", url), text_part("format", "wav")})),
                       "Download finished but no audio file found.");
    tasks.emplace_back(
        task_of(post_form(port(), "/youtube/download-video", {text_part("url", url)})),
        "Could not download video. Try a different resolution.");
  }
  for (auto& lookup : lookups) EXPECT_EQ(lookup.get(), 200u);
  // The fake finds its scenario in the canonical form too: without the id
  // it would fail the audio download ("Unsupported URL").
  for (const auto& [task, message] : tasks) EXPECT_EQ(progress_until_end(task)["error"], message);

  const auto runs = log.runs();
  ASSERT_EQ(runs.size(), 4 * typed.size());
  for (const auto& args : runs) {
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.back(), canonical);
    for (const auto& arg : args) EXPECT_EQ(arg.find("evil"), std::string::npos) << arg;
  }
}

TEST(YoutubeHttp, EachKindOfFetchedAudioConverts) {
  // yt-dlp -x keeps the fetched codec: AAC in M4A, Opus in WebM or in Ogg.
  const std::vector<std::string> ids = {"okFetched01", "webmFetched", "opusFetched"};
  std::vector<std::string> tasks;
  for (const auto& id : ids)
    tasks.push_back(task_of(
        post_form(port(), "/youtube/convert",
                  {text_part("url", "https://youtu.be/" + id), text_part("format", "flac")})));
  // Side by side: each ffprobe may take seconds to start on a busy machine.
  std::vector<std::future<nlohmann::json>> probes;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    const auto report = progress_until_end(tasks[i]);
    ASSERT_EQ(report["status"], "done") << report.dump();
    const auto file = http_request(port(), "GET", "/download/" + report.value("downloadId", ""));
    ASSERT_EQ(file.status, 200u);
    const auto saved = make_test_dir("fetched") / "result.flac";
    write_whole(saved, file.body);
    probes.push_back(std::async(std::launch::async, [saved] { return probe(saved); }));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    const auto info = probes[i].get();
    ASSERT_EQ(info["streams"].size(), 1u);
    EXPECT_EQ(info["streams"][0]["codec_name"], "flac");
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 2.0, 0.2);
  }
}

}  // namespace
}  // namespace korvella::test
