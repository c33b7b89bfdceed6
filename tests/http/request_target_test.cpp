#include <gtest/gtest.h>

#include "http/request_target.hpp"

namespace korvella::http {
namespace {

TEST(RequestTarget, OriginAndAbsoluteFormsNameTheSameResource) {
  struct Case {
    const char* target;
    std::optional<std::string_view> authority;
    std::string_view path;
    std::optional<std::string_view> query;
  };
  const Case cases[] = {
      {"/health", std::nullopt, "/health", std::nullopt},
      {"/youtube/info?url=a?b", std::nullopt, "/youtube/info", "url=a?b"},
      {"/progress/x?", std::nullopt, "/progress/x", ""},
      {"http://127.0.0.1:18080/health", "127.0.0.1:18080", "/health", std::nullopt},
      {"HTTP://localhost/youtube/info?url=x", "localhost", "/youtube/info", "url=x"},
      {"https://[::1]:18080/abort/1", "[::1]:18080", "/abort/1", std::nullopt},
      {"http://127.0.0.1:18080", "127.0.0.1:18080", "/", std::nullopt},
      {"http://127.0.0.1?x=1", "127.0.0.1", "/", "x=1"},
      {"http://evil.example/health", "evil.example", "/health", std::nullopt},
      {"http://user@127.0.0.1/health", "user@127.0.0.1", "/health", std::nullopt},
      {"http:///health", "", "/health", std::nullopt},
      // Neither form: taken as a path that no route has.
      {"*", std::nullopt, "*", std::nullopt},
      {"korvella://localhost/health", std::nullopt, "korvella://localhost/health", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto t = split_target(c.target);
    // Each expectation streams the target so that a failure names the case that broke.
    EXPECT_EQ(t.authority, c.authority) << c.target;
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.query, c.query) << c.target;
  }
}

}  // namespace
}  // namespace korvella::http
