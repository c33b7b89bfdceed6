// Reading the /save body: media type, JSON syntax and shape.
#include <gtest/gtest.h>

#include <string>

#include "routes/save_request.hpp"
#include "text/unicode_text.hpp"

namespace korvella::routes {
namespace {

// The accepted list shows that surrounding spaces are trimmed, case is folded, anything after a
// semicolon is ignored, and any application subtype that ends in "+json" counts. The refused list
// shows the subtype must be exactly json or a non-empty name before "+json". A space inside the
// type, a "+json" prefix rather than suffix, or another top-level type is refused.
TEST(SaveRequestMediaType, OnlyJsonTypesAreAccepted) {
  const char* accepted[] = {"application/json",
                            "Application/JSON",
                            "application/json; charset=utf-8",
                            "application/json;charset=UTF-8",
                            " application/json ",
                            "application/vnd.api+json",
                            "application/problem+JSON; q=1"};
  const char* refused[] = {"",
                           "text/plain",
                           "text/json",
                           "application/jsonx",
                           "json",
                           "application/",
                           "application/+json",
                           "application/x-json",
                           "multipart/form-data",
                           "application /json",
                           "application/json+xml"};
  // Streaming the string into each expectation names the failing type in the test output.
  for (const char* t : accepted) EXPECT_TRUE(is_json_media_type(t)) << t;
  for (const char* t : refused) EXPECT_FALSE(is_json_media_type(t)) << t;
}

// Object members may come in any order. Unknown members are skipped, even nested ones named like
// the wanted fields, and so are repeated unknown keys. A two-element array is read by position, id
// first and path second. Empty strings are kept and values are not trimmed.
TEST(SaveRequestBody, WellFormedBodiesOfTheRightShapeAreRead) {
  struct Case {
    std::string body;
    std::string id, path;
  };
  const Case cases[] = {
      {R"({"downloadId":"d","path":"/p"})", "d", "/p"},
      {R"({"path":" p ","downloadId":"d","extra":{"path":1,"downloadId":[2]},"n":null})", "d",
       " p "},
      {R"({"downloadId":"d","path":"p","x":1,"x":2})", "d", "p"},
      {R"( ["d", "p"] )", "d", "p"},
      {R"({"downloadId":"","path":""})", "", ""},
      {R"({"downloadId":"d","path":"caf\u00e9\/x"})", "d", "caf\xc3\xa9/x"},
  };
  for (const Case& c : cases) {
    const auto result = extract_save_request("application/json", c.body);
    // ASSERT ends the test at the first refused body, so the dereference below never touches an
    // error result. The streamed reason says why the body was refused.
    ASSERT_TRUE(result) << c.body << ": " << result.error().reason;
    const SaveRequest* request = &*result;
    EXPECT_EQ(request->download_id, c.id);
    EXPECT_EQ(request->path, c.path);
  }
}

// A body that is valid JSON but of the wrong shape gets 422, a fixed prefix and only the first
// problem found. Scalars are named with their value in backticks, while maps and sequences are
// named by kind alone. Field names are case-sensitive, so "DownloadId" counts as missing.
// Repeating a wanted field is an error, unlike repeated unknown keys. Arrays must hold exactly two
// strings.
TEST(SaveRequestBody, TheWrongShapeIsRefusedWith422AndTheFirstReason) {
  struct Case {
    std::string body;
    std::string reason;
  };
  const Case cases[] = {
      {R"({})", "missing field `downloadId`"},
      {R"({"path":"p"})", "missing field `downloadId`"},
      {R"({"downloadId":"d"})", "missing field `path`"},
      {R"({"DownloadId":"d","path":"p"})", "missing field `downloadId`"},
      {R"({"downloadId":"a","downloadId":"b","path":"p"})", "duplicate field `downloadId`"},
      {R"({"downloadId":"a","path":"p","path":"q"})", "duplicate field `path`"},
      {R"({"downloadId":5,"path":"p"})", "invalid type: integer `5`, expected a string"},
      {R"({"downloadId":"d","path":-1})", "invalid type: integer `-1`, expected a string"},
      {R"({"downloadId":"d","path":1.5})", "invalid type: floating point `1.5`, expected a string"},
      {R"({"downloadId":null,"path":"p"})", "invalid type: null, expected a string"},
      {R"({"downloadId":true,"path":"p"})", "invalid type: boolean `true`, expected a string"},
      {R"({"downloadId":{},"path":"p"})", "invalid type: map, expected a string"},
      {R"({"downloadId":["d"],"path":"p"})", "invalid type: sequence, expected a string"},
      {R"({"path":5,"downloadId":5})", "invalid type: integer `5`, expected a string"},
      {R"(["d"])", "invalid length 1, expected struct SaveRequest with 2 elements"},
      {R"([])", "invalid length 0, expected struct SaveRequest with 2 elements"},
      {R"(["d","p","x"])", "invalid length 3, expected struct SaveRequest with 2 elements"},
      {R"(["d",2])", "invalid type: integer `2`, expected a string"},
      {R"("d")", "invalid type: string \"d\", expected struct SaveRequest"},
      {R"(7)", "invalid type: integer `7`, expected struct SaveRequest"},
      {R"(null)", "invalid type: null, expected struct SaveRequest"},
  };
  for (const Case& c : cases) {
    const auto result = extract_save_request("application/json", c.body);
    ASSERT_FALSE(result) << c.body;
    const BodyRejection rejection = result.error();
    EXPECT_EQ(rejection.status, 422u) << c.body;
    EXPECT_EQ(rejection.reason,
              "Failed to deserialize the JSON body into the target type: " + c.reason)
        << c.body;
  }
}

// Broken syntax gets 400, not 422, even when a shape error (downloadId 5) comes before the point
// where the syntax breaks. The reason keeps a fixed prefix plus a non-empty detail, and never
// contains the parser's "[json.exception" tag.
TEST(SaveRequestBody, MalformedJsonIsRefusedWith400EvenAfterAShapeError) {
  const std::string bodies[] = {
      "",
      "{",
      R"({"downloadId":"d","path":"p"} trailing)",
      R"({"downloadId":5, oops)",
      R"({"downloadId":"d","path":"p",})",
      "{\"downloadId\":\"d\",\"path\":\"\xff\"}",
      "{'downloadId':'d','path':'p'}",
  };
  for (const std::string& body : bodies) {
    const auto result = extract_save_request("application/json", body);
    ASSERT_FALSE(result) << body;
    const BodyRejection rejection = result.error();
    EXPECT_EQ(rejection.status, 400u) << body;
    const std::string prefix = "Failed to parse the request body as JSON: ";
    EXPECT_EQ(rejection.reason.substr(0, prefix.size()), prefix);
    EXPECT_GT(rejection.reason.size(), prefix.size());
    EXPECT_EQ(rejection.reason.find("[json.exception"), std::string::npos) << rejection.reason;
  }
}

// Each body holds bytes that are not valid UTF-8 near the point where parsing fails. The 400
// reason must still be valid UTF-8 and must still contain the "last read: '" quote.
TEST(SaveRequestBody, TheSyntaxReasonIsUtf8WhateverBytesTheBodyHeld) {
  // The parser's message quotes the bytes it read last.
  const std::string bodies[] = {"{\"downloadId\":\"x\",\xff}", "[\"\xc3", "\xfe\xff",
                                "{\"a\":tru\xe9}"};
  for (const std::string& body : bodies) {
    const auto result = extract_save_request("application/json", body);
    ASSERT_FALSE(result) << body;
    const BodyRejection rejection = result.error();
    EXPECT_EQ(rejection.status, 400u);
    EXPECT_TRUE(text::is_valid_utf8(rejection.reason)) << rejection.reason;
    EXPECT_NE(rejection.reason.find("last read: '"), std::string::npos) << rejection.reason;
  }
}

// Neither a missing Content-Type nor text/plain gets as far as parsing "not json at all". Both get
// 415, which shows the media type is judged first.
TEST(SaveRequestBody, TheMediaTypeIsCheckedBeforeTheBody) {
  for (const auto& type :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"text/plain"}}) {
    const auto result = extract_save_request(type, "not json at all");
    ASSERT_FALSE(result);
    const BodyRejection rejection = result.error();
    EXPECT_EQ(rejection.status, 415u);
    EXPECT_EQ(rejection.reason, "Expected request with `Content-Type: application/json`");
  }
}

}  // namespace
}  // namespace korvella::routes
