/*
 * Checks Router::match over five routes. Literals match exactly and a {name} segment takes one
 * non-empty segment. HEAD falls back to GET routes. A path served only for other methods gives
 * WrongMethod with the allowed list. Parameters are percent-decoded, and a decoding that is not
 * UTF-8 gives BadParameter.
 */
#include <gtest/gtest.h>

#include "http/router.hpp"
#include "text/percent_decode.hpp"

namespace korvella::http {
namespace {

// The handler only returns a default Reply; matching depends on the method and path alone.
Route route(Method method, std::string path) {
  return {method, std::move(path),
          [](Request&) -> boost::asio::awaitable<Reply> { co_return Reply{}; }};
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.add(route(Method::Get, "/health"));
    router.add(route(Method::Post, "/convert"));
    router.add(route(Method::Get, "/download/{id}"));
    router.add(route(Method::Get, "/progress/{taskId}"));
    router.add(route(Method::Post, "/abort/{taskId}"));
  }
  Router router;
};

TEST_F(RouterTest, MatchesLiteralAndParameterPaths) {
  auto m = router.match(Method::Get, "/health");
  ASSERT_TRUE(std::holds_alternative<RouteMatch>(m));
  EXPECT_EQ(std::get<RouteMatch>(m).route->path, "/health");

  m = router.match(Method::Get, "/progress/abc-123");
  ASSERT_TRUE(std::holds_alternative<RouteMatch>(m));
  const auto& params = std::get<RouteMatch>(m).params;
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].first, "taskId");
  EXPECT_EQ(params[0].second, "abc-123");
}

TEST_F(RouterTest, HeadMatchesGetRoutes) {
  EXPECT_TRUE(std::holds_alternative<RouteMatch>(router.match(Method::Head, "/health")));
  EXPECT_TRUE(std::holds_alternative<WrongMethod>(router.match(Method::Head, "/convert")));
}

// Trailing, doubled or missing slashes, an extra segment, a longer literal and the empty path all
// miss.
TEST_F(RouterTest, ParameterIsExactlyOneNonEmptySegment) {
  for (const char* path : {"/progress/", "/progress", "/progress/a/b", "/health/", "/healthz",
                           "//health", "/download//x", ""}) {
    EXPECT_TRUE(std::holds_alternative<NoRoute>(router.match(Method::Get, path))) << path;
  }
}

TEST_F(RouterTest, WrongMethodNamesTheAllowedOnes) {
  auto m = router.match(Method::Get, "/convert");
  ASSERT_TRUE(std::holds_alternative<WrongMethod>(m));
  EXPECT_EQ(std::get<WrongMethod>(m).allow, "POST");
  m = router.match(Method::Post, "/health");
  ASSERT_TRUE(std::holds_alternative<WrongMethod>(m));
  // A GET route's allowed list includes HEAD, comma-joined with no spaces.
  EXPECT_EQ(std::get<WrongMethod>(m).allow, "GET,HEAD");
  EXPECT_TRUE(std::holds_alternative<WrongMethod>(router.match(Method::Delete, "/abort/x")));
}

TEST_F(RouterTest, ParametersArePercentDecoded) {
  // %2F decodes to "/" yet stays inside the one parameter, so decoding follows segment splitting.
  // The malformed %zz and the truncated %4 stay literal.
  auto m = router.match(Method::Get, "/download/a%20b%2Fc%zz%4");
  ASSERT_TRUE(std::holds_alternative<RouteMatch>(m));
  EXPECT_EQ(std::get<RouteMatch>(m).params[0].second, "a b/c%zz%4");
  m = router.match(Method::Get, "/download/%C3%A9");
  ASSERT_TRUE(std::holds_alternative<RouteMatch>(m));
  EXPECT_EQ(std::get<RouteMatch>(m).params[0].second, "\xC3\xA9");
}

TEST_F(RouterTest, DecodingThatIsNotUtf8IsRefused) {
  // Each of these decodes to bytes that are not valid UTF-8.
  for (const char* path : {"/progress/%FF", "/download/ab%C3", "/abort/%ED%A0%80"}) {
    // /abort only takes POST; GET there would give WrongMethod and skip the decoding check.
    const Method method = std::string_view(path).starts_with("/abort") ? Method::Post : Method::Get;
    EXPECT_TRUE(std::holds_alternative<BadParameter>(router.match(method, path))) << path;
  }
}

// Path parameters are decoded by text::percent_decode.
TEST(PercentDecode, LeavesMalformedEscapesAlone) {
  EXPECT_EQ(text::percent_decode("%41%4a%4A%"), "AJJ%");
  EXPECT_EQ(text::percent_decode("%g1x%1"), "%g1x%1");
  EXPECT_EQ(text::percent_decode("a+b"), "a+b");
}

}  // namespace
}  // namespace korvella::http
