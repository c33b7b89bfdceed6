// A yt-dlp that never answers a metadata lookup: the route gives up at its
// time limit, the service stays responsive meanwhile, and the child ends with
// the answer instead of running on unseen.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <string>

#include "reliability/reliability_support.hpp"
#include "tools/runners.hpp"

namespace korvella::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The hanging child would end this long after the route has given up on it.
constexpr auto CHILD_OUTLIVES_LIMIT = 30s;

struct Timed {
  HttpResponse reply;
  Clock::duration took{};
};

Timed timed_get(std::uint16_t port, const std::string& target) {
  const auto start = Clock::now();
  Connection c(port);
  Timed out;
  out.reply = c.request("GET", target, {}, {}, tools::METADATA_TIMEOUT + 30s);
  out.took = Clock::now() - start;
  return out;
}

std::size_t hanging_children() {
  std::size_t n = 0;
  for (const Child& c : children()) n += c.cmdline.find("hangVideo01") != std::string::npos;
  return n;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(MetadataHang, AnswersAtTheTimeLimitStaysResponsiveAndEndsTheChild) {
  const auto hang = std::chrono::duration_cast<std::chrono::seconds>(tools::METADATA_TIMEOUT +
                                                                     CHILD_OUTLIVES_LIMIT);
  ::setenv("FAKE_YTDLP_HANG_SECONDS", std::to_string(hang.count()).c_str(), 1);
  const Service& s = service();

  auto info = std::async(std::launch::async, timed_get, s.port,
                         "/youtube/info?" + youtube_query("hangVideo01"));
  auto formats = std::async(std::launch::async, timed_get, s.port,
                            "/youtube/formats?" + youtube_query("hangVideo01"));
  ASSERT_TRUE(eventually([] { return hanging_children() == 2; }, GIVE_UP))
      << "the lookups did not start";

  // Meanwhile the service answers at once, lookups of other videos included;
  // one that waited for the hanging lookups would answer only at their limit.
  Clock::duration slowest_health{};
  for (int i = 0; i < 50; ++i) {
    const auto start = Clock::now();
    const auto r = http_request(s.port, "GET", "/health");
    slowest_health = std::max(slowest_health, Clock::now() - start);
    EXPECT_EQ(r.status, 200u);
  }
  EXPECT_LT(slowest_health, SOON);
  const Timed other = timed_get(s.port, "/youtube/info?" + youtube_query("okVideo0001"));
  EXPECT_EQ(other.reply.status, 200u) << other.reply.body;
  EXPECT_LT(other.took, SOON);

  const Timed info_reply = info.get();
  const Timed formats_reply = formats.get();
  const auto answered = Clock::now();
  EXPECT_EQ(info_reply.reply.status, 400u);
  EXPECT_EQ(info_reply.reply.body, R"({"detail":"Could not retrieve YouTube video information. )"
                                   R"(The video may be unavailable or region-locked."})");
  EXPECT_EQ(formats_reply.reply.status, 400u);
  EXPECT_EQ(formats_reply.reply.body, R"({"detail":"Could not fetch video formats."})");
  for (const Timed* t : {&info_reply, &formats_reply}) {
    EXPECT_GE(t->took, tools::METADATA_TIMEOUT);
    EXPECT_LT(t->took, tools::METADATA_TIMEOUT + SOON) << "the route waited for the child";
  }

  // Nobody waits for them any more: the children end with the answers, and
  // nothing of them stays behind, not even a zombie.
  EXPECT_TRUE(eventually([] { return children().empty(); }, SOON, 10ms))
      << "children left: " << children().size()
      << (children().empty() ? "" : " (state " + std::string(1, children().front().state) + ")");
  std::printf(
      "[ figures ] info answered after %.1f s, formats after %.1f s; slowest /health %.1f ms; "
      "ok lookup %.0f ms; children gone %.2f s after the answers\n",
      seconds(info_reply.took), seconds(formats_reply.took),
      std::chrono::duration<double, std::milli>(slowest_health).count(),
      std::chrono::duration<double, std::milli>(other.took).count(),
      seconds(Clock::now() - answered));
}

}  // namespace
}  // namespace korvella::test
