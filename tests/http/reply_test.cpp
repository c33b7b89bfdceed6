/*
 * Checks how replies are built: error_response wraps its text in a detail object with only the
 * escapes JSON requires, json_reply sorts a plain json's keys byte-wise but keeps an
 * ordered_json's insertion order, and invalid UTF-8 is replaced instead of thrown on.
 */
#include <gtest/gtest.h>

#include "http/reply.hpp"

namespace korvella::http {
namespace {

// Throws std::bad_variant_access if the body holds another alternative, so a non-string body fails
// the test.
std::string body_of(const Reply& r) { return std::get<std::string>(r.body); }

TEST(Reply, ErrorBodyEscapesOnlyWhereJsonRequires) {
  const auto r = error_response(404, "Say \"h\xC3\xA9llo\"\\\n");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(body_of(r), "{\"detail\":\"Say \\\"h\xC3\xA9llo\\\"\\\\\\n\"}");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].second, "text/plain; charset=utf-8");
}

TEST(Reply, GenericObjectsSortKeysByteWiseRecordsKeepOrder) {
  nlohmann::json generic;
  generic["downloaded"] = nullptr;
  generic["downloadId"] = "x";
  generic["b"] = 1;
  generic["a"] = true;
  EXPECT_EQ(body_of(json_reply(200, generic)),
            R"({"a":true,"b":1,"downloadId":"x","downloaded":null})");

  nlohmann::ordered_json record;
  record["videoId"] = "v";
  record["title"] = "t";
  record["channelTitle"] = "c";
  record["thumbnail"] = nullptr;
  EXPECT_EQ(body_of(json_reply(200, record)),
            R"({"videoId":"v","title":"t","channelTitle":"c","thumbnail":null})");
}

TEST(Reply, InvalidUtf8InATextDoesNotThrow) {
  const auto r = error_response(500, "bad \xFF byte");
  EXPECT_EQ(body_of(r), "{\"detail\":\"bad \xEF\xBF\xBD byte\"}");
}

}  // namespace
}  // namespace korvella::http
