#include "youtube/url_query.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using korvella::youtube::extract_url_query;

constexpr std::string_view kMissing = "Failed to deserialize query string: missing field `url`";
constexpr std::string_view kDuplicate = "Failed to deserialize query string: duplicate field `url`";

std::string url_of(std::optional<std::string_view> raw) {
  const auto result = extract_url_query(raw);
  return result ? result->url : "<refused: " + result.error() + ">";
}

std::string refusal_of(std::optional<std::string_view> raw) {
  const auto result = extract_url_query(raw);
  return result ? "<accepted>" : result.error();
}

TEST(UrlQuery, DecodesTheUrlValue) {
  EXPECT_EQ(url_of("url=https%3A%2F%2Fyoutu.be%2FdQw4w9WgXcQ"), "https://youtu.be/dQw4w9WgXcQ");
  EXPECT_EQ(url_of("x=1&url=a+b%2Bc&y"), "a b+c");
  // Blanks survive: the address goes to yt-dlp as decoded.
  EXPECT_EQ(url_of("url=+%20https://youtu.be/x+"), "  https://youtu.be/x ");
  // Only the first "=" splits, so an unescaped address with a query works.
  EXPECT_EQ(url_of("url=https://youtube.com/watch?v=dQw4w9WgXcQ"),
            "https://youtube.com/watch?v=dQw4w9WgXcQ");
  // "&" ends the value: an unescaped second parameter of the address is lost.
  EXPECT_EQ(url_of("url=https://youtube.com/watch?v=a&t=3"), "https://youtube.com/watch?v=a");
  EXPECT_EQ(url_of("url=%FF"), "\xEF\xBF\xBD");

  // The HTTP layer may hold the query as an owned string.
  const std::optional<std::string> owned = "url=x";
  const auto result = extract_url_query(owned);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->url, "x");
}

TEST(UrlQuery, EmptyValueReachesTheHandler) {
  EXPECT_EQ(url_of("url="), "");
  EXPECT_EQ(url_of("url"), "");
}

TEST(UrlQuery, RefusesMissingUrl) {
  EXPECT_EQ(refusal_of(std::nullopt), kMissing);
  EXPECT_EQ(refusal_of(""), kMissing);
  EXPECT_EQ(refusal_of("&&"), kMissing);
  EXPECT_EQ(refusal_of("URL=x&urls=y&u=z"), kMissing);
}

TEST(UrlQuery, RefusesRepeatedUrl) {
  EXPECT_EQ(refusal_of("url=a&url=b"), kDuplicate);
  EXPECT_EQ(refusal_of("url=a&url="), kDuplicate);
  EXPECT_EQ(refusal_of("url=a&%75rl=b"), kDuplicate);  // names compare decoded
}

}  // namespace
