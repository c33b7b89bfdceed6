#include <gtest/gtest.h>

#include "http/app_origin.hpp"
#include "http/origin_policy.hpp"

namespace korvella::http {
namespace {

TEST(OriginPolicy, AdmitsTheAppAndLoopbackOrigins) {
  for (const char* origin : {"korvella://localhost", "http://127.0.0.1", "http://127.0.0.1:5173",
                             "https://localhost:8443", "http://LOCALHOST:3000", "http://[::1]:8080",
                             "HTTP://127.0.0.1:1"}) {
    EXPECT_TRUE(is_allowed_origin(origin)) << origin;
  }
  EXPECT_EQ(APP_ORIGIN, "korvella://localhost");
}

TEST(OriginPolicy, RefusesEverythingElse) {
  for (const char* origin :
       {"null", "", "https://example.com", "http://127.0.0.1.evil.com", "http://localhost.evil.com",
        "http://evil.com#127.0.0.1", "http://127.0.0.2",
        "http://127.0.0.1:", "http://127.0.0.1:99999", "ftp://127.0.0.1", "korvella://localhost:80",
        "korvella://evil", "http://[::2]", "http://user@127.0.0.1", "http://127.0.0.1/", "file://",
        "http://localhost."}) {
    EXPECT_FALSE(is_allowed_origin(origin)) << origin;
  }
}

TEST(OriginPolicy, HostHeader) {
  for (const char* host :
       {"127.0.0.1", "127.0.0.1:18080", "localhost", "LocalHost:18080", "[::1]:18080"})
    EXPECT_TRUE(is_allowed_host(host)) << host;
  for (const char* host : {"evil.example", "evil.example:18080", "127.0.0.1.nip.io:18080",
                           "0.0.0.0:18080", "localhost.:18080", "[::1]x", "", "127.0.0.1:abc"})
    EXPECT_FALSE(is_allowed_host(host)) << host;
}

TEST(OriginPolicy, MissingHeadersAreNotJudged) {
  EXPECT_EQ(judge_caller(std::nullopt, std::nullopt), CallerVerdict::Allowed);
  EXPECT_EQ(judge_caller("https://example.com", "127.0.0.1"), CallerVerdict::ForeignOrigin);
  EXPECT_EQ(judge_caller(std::nullopt, "rebind.example:18080"), CallerVerdict::ForeignHost);
  EXPECT_EQ(judge_caller("http://rebind.example:18080", "rebind.example:18080"),
            CallerVerdict::ForeignHost);
}

}  // namespace
}  // namespace korvella::http
