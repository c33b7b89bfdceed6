// GET /youtube/info and /youtube/formats against the fake yt-dlp.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "http/http_types.hpp"
#include "registry/private_tmpdir.hpp"
#include "routes/metadata_routes.hpp"
#include "routes/routes.hpp"
#include "youtube/youtube_test_support.hpp"

namespace korvella::routes {
namespace {

using namespace test;
using Runs = std::vector<std::vector<std::string>>;

const std::string INFO_OK =
    R"({"videoId":"okVideo0001","title":"Fake Video okVideo0001","channelTitle":"Fake Channel",)"
    R"("thumbnail":"https://i.example/okVideo0001.jpg"})";
const std::string FORMATS_OK =
    R"({"formats":[{"filesize":50000000,"format_id":"137","resolution":"1080p"},)"
    R"({"filesize":20000000,"format_id":"136","resolution":"720p"},)"
    R"({"filesize":0,"format_id":"18","resolution":"360p"}],)"
    R"("title":"Fake Video okVideo0001","videoId":"okVideo0001"})";

std::vector<std::string> metadata_args(const std::string& url) {
  return {"-J", "--no-playlist", "--no-warnings", "--no-color", url};
}

class MetadataRoutes : public ::testing::Test {
 protected:
  http::Reply get(const http::Route& route, std::optional<std::string> query) {
    http::Request req;
    req.method = http::Method::Get;
    req.path = route.path;
    req.query = std::move(query);
    return call(runtime_, route, req);
  }
  http::Reply info(std::optional<std::string> query) {
    return get(youtube_info_route(state_), std::move(query));
  }
  http::Reply formats(std::optional<std::string> query) {
    return get(youtube_formats_route(state_), std::move(query));
  }

  Runtime runtime_{2};
  ServiceState state_ = fake_state();
  FakeYtdlpLog log_{test::test_tmpdir() / "ytdlp-log.jsonl"};
};

void expect_reply(const http::Reply& reply, unsigned status, const std::string& body) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(body_of(reply), body);
  EXPECT_EQ(header_of(reply, "content-type"), "text/plain; charset=utf-8");
}

TEST_F(MetadataRoutes, RouteTable) {
  const auto info_route = youtube_info_route(state_);
  EXPECT_EQ(info_route.method, http::Method::Get);
  EXPECT_EQ(info_route.path, "/youtube/info");
  EXPECT_EQ(info_route.body, http::BodyPolicy::Ignore);
  const auto formats_route = youtube_formats_route(state_);
  EXPECT_EQ(formats_route.method, http::Method::Get);
  EXPECT_EQ(formats_route.path, "/youtube/formats");
  EXPECT_EQ(formats_route.body, http::BodyPolicy::Ignore);
}

TEST_F(MetadataRoutes, InfoOfAVideo) {
  expect_reply(info("url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3DokVideo0001"), 200, INFO_OK);
  EXPECT_EQ(log_.runs(), (Runs{metadata_args("https://www.youtube.com/watch?v=okVideo0001")}));
}

TEST_F(MetadataRoutes, FormatsOfAVideo) {
  expect_reply(formats("url=https://youtu.be/okVideo0001"), 200, FORMATS_OK);
  EXPECT_EQ(log_.runs(), (Runs{metadata_args("https://www.youtube.com/watch?v=okVideo0001")}));
}

TEST_F(MetadataRoutes, ToolGetsTheWatchAddressOfTheIdNotTheText) {
  const std::string canonical = "https://www.youtube.com/watch?v=okVideo0001";
  const std::vector<std::string> queries = {
      "url=+%20https%3A%2F%2Fwww.youtube.com%2Fwatch%3Ft%3D3%26v%3DokVideo0001+&x=1",  // blanks,
                                                                                       // other
                                                                                       // pairs
      "url=https://youtu.be/okVideo0001",
      "url=https%3A%2F%2Fwww.youtu.be%2F%2FokVideo0001%2Fextra%3Fsi%3Dx",
      "url=https%3A%2F%2Fm.youtube.com%2Fshorts%2FokVideo0001",
      "url=ftp%3A%2F%2Fuser%3Apw%40YouTube.com%3A21%2Fwatch%3Fv%3DokVideo0001%23t",
      // Our parser reads the host www.youtube.com; Python's urlsplit, which
      // yt-dlp's generic extractor uses, reads evil.example.
      "url=https%3A%2F%2Fwww.youtube.com%5C%40evil.example%2Fwatch%3Fv%3DokVideo0001",
  };
  // All at once: each run of the fake takes a while to start.
  std::vector<http::Request> requests(queries.size());
  std::vector<std::future<http::Reply>> infos, format_lists;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    requests[i].query = queries[i];
    infos.push_back(start_on(runtime_, handle_youtube_info(state_, requests[i])));
    format_lists.push_back(start_on(runtime_, handle_youtube_formats(state_, requests[i])));
  }
  for (std::size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i]);
    expect_reply(infos[i].get(), 200, INFO_OK);
    expect_reply(format_lists[i].get(), 200, FORMATS_OK);
  }
  const Runs runs = log_.runs();
  EXPECT_EQ(runs.size(), 2 * queries.size());
  for (const auto& run : runs) EXPECT_EQ(run, metadata_args(canonical));
}

TEST_F(MetadataRoutes, QueryWithoutExactlyOneUrlIsTheLayersRefusal) {
  const std::vector<std::optional<std::string>> queries = {
      std::nullopt, "", "x=1", "URL=https://youtu.be/okVideo0001",
      "url=https://youtu.be/okVideo0001&url=x"};
  for (const auto& query : queries) {
    for (const bool of_info : {true, false}) {
      const http::Reply reply = of_info ? info(query) : formats(query);
      EXPECT_EQ(reply.status, 400u) << query.value_or("<none>");
      // Plain text naming the field, not an ErrorBody.
      EXPECT_NE(body_of(reply).find("`url`"), std::string::npos) << body_of(reply);
      EXPECT_EQ(body_of(reply).find("detail"), std::string::npos) << body_of(reply);
      EXPECT_EQ(header_of(reply, "content-type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_TRUE(log_.runs().empty());
}

TEST_F(MetadataRoutes, AddressWithoutVideoIdIsRefusedBeforeTheTool) {
  for (const std::string query :
       {"url=", "url=https%3A%2F%2Fexample.com%2Fwatch%3Fv%3DokVideo0001",
        "url=youtu.be%2FokVideo0001", "url=https%3A%2F%2Fyoutu.be%2FokVideo000"}) {
    expect_reply(info(query), 400, R"({"detail":"Please provide a valid YouTube video URL."})");
    expect_reply(formats(query), 400, R"({"detail":"Invalid YouTube URL."})");
  }
  EXPECT_TRUE(log_.runs().empty());
}

TEST_F(MetadataRoutes, ToolScenarios) {
  struct Case {
    std::string id;
    unsigned info_status;
    std::string info_body;
    unsigned formats_status;
    std::string formats_body;
  };
  const std::string fallback_formats =
      R"({"formats":[{"filesize":0,"format_id":"best","resolution":"best"}],"title":"",)";
  const std::vector<Case> cases = {
      {"failVideo01", 400,
       R"({"detail":"Could not retrieve YouTube video information. The video may be unavailable or region-locked."})",
       400, R"({"detail":"Could not fetch video formats."})"},
      {"notjson0001", 500, R"({"detail":"Failed to parse video info."})", 500,
       R"({"detail":"Failed to parse video info."})"},
      {"array000001", 200,
       R"({"videoId":"array000001","title":"","channelTitle":"","thumbnail":"https://i.ytimg.com/vi/array000001/hqdefault.jpg"})",
       200, fallback_formats + R"("videoId":"array000001"})"},
      {"bare0000001", 200,
       R"({"videoId":"bare0000001","title":"","channelTitle":"","thumbnail":"https://i.ytimg.com/vi/bare0000001/hqdefault.jpg"})",
       200, fallback_formats + R"("videoId":"bare0000001"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    expect_reply(info("url=https://youtu.be/" + c.id), c.info_status, c.info_body);
    expect_reply(formats("url=https://youtu.be/" + c.id), c.formats_status, c.formats_body);
  }
}

TEST_F(MetadataRoutes, ToolThatCannotStart) {
  state_.ytdlp_path = test::test_tmpdir() / "no-such-yt-dlp";
  expect_reply(
      info("url=https://youtu.be/okVideo0001"), 400,
      R"({"detail":"Could not retrieve YouTube video information. The video may be unavailable or region-locked."})");
  expect_reply(formats("url=https://youtu.be/okVideo0001"), 400,
               R"({"detail":"Could not fetch video formats."})");
}

TEST_F(MetadataRoutes, ToolThatRunsOutOfTimeGetsTheFetchFailure) {
  // The fake would answer after a minute; the limit passes after 1 s.
  ::setenv("FAKE_YTDLP_HANG_SECONDS", std::to_string(HANG.count()).c_str(), 1);
  http::Request req;
  req.query = "url=https://youtu.be/hangVideo01";
  const auto started = std::chrono::steady_clock::now();
  const http::Reply reply =
      run_on(runtime_, handle_youtube_info(state_, req, std::chrono::seconds(1)));
  const auto took = std::chrono::steady_clock::now() - started;
  expect_reply(
      reply, 400,
      R"({"detail":"Could not retrieve YouTube video information. The video may be unavailable or region-locked."})");
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, 1s + SOON);

  const http::Reply formats_reply =
      run_on(runtime_, handle_youtube_formats(state_, req, std::chrono::seconds(1)));
  expect_reply(formats_reply, 400, R"({"detail":"Could not fetch video formats."})");
  ::unsetenv("FAKE_YTDLP_HANG_SECONDS");
}

TEST_F(MetadataRoutes, ConcurrentLookupsEachRunTheirOwnTool) {
  http::Request a, b;
  a.query = "url=https://youtu.be/okVideo0001";
  b.query = "url=https://youtu.be/okVideo0002";
  auto fa = start_on(runtime_, handle_youtube_info(state_, a));
  auto fb = start_on(runtime_, handle_youtube_formats(state_, b));
  ASSERT_EQ(fa.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(fb.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(body_of(fa.get()), INFO_OK);
  EXPECT_NE(body_of(fb.get()).find(R"("videoId":"okVideo0002")"), std::string::npos);
  EXPECT_EQ(log_.runs().size(), 2u);
}

}  // namespace
}  // namespace korvella::routes
