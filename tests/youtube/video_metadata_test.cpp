/*
 * Tests how yt-dlp's JSON metadata becomes the two reply bodies. read_video_info builds the info
 * object with videoId, title, channelTitle and thumbnail in that order, while read_format_list's
 * reply, and each of its entries, have their keys in byte order. All three readers accept exactly
 * the same texts, namely a whole text that is one strict JSON value; past that, a document or
 * member of an unexpected type gives a default value and never a refusal. resolution_number and
 * compare_resolution_desc order labels such as "720p" by their number.
 */
#include "youtube/video_metadata.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace korvella::youtube {
namespace {

// The id passed to every reader call; it becomes videoId and is the id inside FALLBACK.
constexpr const char* ID = "abcDEF12_-x";
// The thumbnail expected when the document offers no usable address; the test at the end of
// ThumbnailChoice pins fallback_thumbnail's pattern.
const std::string FALLBACK = "https://i.ytimg.com/vi/abcDEF12_-x/hqdefault.jpg";

// The reply text of /youtube/info for `doc`, or "<no json>".
std::string info_of(const std::string& doc) {
  // Compares the dump() text, so key order and escaping count, not just the values.
  const auto info = read_video_info(doc, ID);
  return info ? info->dump() : "<no json>";
}

std::string thumbnail_of(const std::string& doc) {
  const auto info = read_video_info(doc, ID);
  // get<std::string> throws unless "thumbnail" is a string; the cases expect a string in every
  // reply, even an empty one.
  return info ? (*info)["thumbnail"].get<std::string>() : "<no json>";
}

std::string formats_of(const std::string& doc) {
  const auto list = read_format_list(doc, ID);
  return list ? list->dump() : "<no json>";
}

// Just the "formats" array of the reply for a document with these formats.
std::string entries_of(const std::string& formats) {
  // Wraps the array in a minimal document, so only the "formats" member varies between cases.
  const auto list = read_format_list(R"({"formats":)" + formats + "}", ID);
  return list ? (*list)["formats"].dump() : "<no json>";
}

// The single entry given when no element of "formats" is listed: id "best", resolution "best",
// size 0.
const std::string FALLBACK_ENTRY = R"([{"filesize":0,"format_id":"best","resolution":"best"}])";

// Only space, tab, line feed and carriage return count as white space, and nothing may follow the
// value: no second value, comment, NaN, single quotes, form feed or no-break space.
TEST(MetadataDocument, WholeTextMustBeOneJsonValue) {
  struct Case {
    std::string text;
    bool parses;
  };
  const std::vector<Case> cases = {
      {"{}", true},
      {" \n\t{\"title\":\"x\"}\r\n ", true},
      {"[1,2,3]", true},
      {"\"text\"", true},
      {"null", true},
      {"", false},
      {"   \n", false},
      {"this is not json", false},
      {"{} {}", false},
      {"{}x", false},
      {"{\"title\":\"x\",", false},
      {"{'title':'x'}", false},
      {"{\"a\":NaN}", false},
      {"// comment\n{}", false},
      {"\xEF\xBB\xBF{}", false},  // a byte-order mark is no JSON white space
      {"{}\f", false},
      {"\xC2\xA0{}", false},
  };
  // Each text goes to all three readers, so they must agree on which texts parse.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_metadata_document(c.text).has_value(), c.parses) << c.text;
    EXPECT_EQ(read_video_info(c.text, ID).has_value(), c.parses) << c.text;
    EXPECT_EQ(read_format_list(c.text, ID).has_value(), c.parses) << c.text;
  }
}

// The document's key order does not matter, its "id" is not read (videoId comes from the
// argument), and "channel" becomes channelTitle.
TEST(VideoInfo, FieldsInDeclaredOrder) {
  EXPECT_EQ(
      info_of(R"({"thumbnail":"https://t/1.jpg","channel":"Chan","title":"Song","id":"zzz"})"),
      R"({"videoId":"abcDEF12_-x","title":"Song","channelTitle":"Chan","thumbnail":"https://t/1.jpg"})");
}

// Non-object documents and members of another type all give empty title and channel and the
// fallback thumbnail; a "thumbnails" that is no array is not read.
TEST(VideoInfo, MembersOfAnotherTypeGiveDefaults) {
  const std::string defaults =
      R"({"videoId":"abcDEF12_-x","title":"","channelTitle":"","thumbnail":")" + FALLBACK + "\"}";
  for (const std::string doc :
       {R"({})", R"([1,2,3])", R"("title")", R"(null)", R"(42)",
        R"({"title":5,"channel":null,"thumbnail":7,"thumbnails":"https://x"})",
        R"({"title":["a"],"channel":{"name":"c"},"thumbnails":{"url":"https://x"}})"}) {
    EXPECT_EQ(info_of(doc), defaults) << doc;
  }
  // Text is passed on as it is, escapes decoded.
  EXPECT_EQ(read_video_info(R"({"title":"\u00e9 \"q\"","channel":""})", ID).value()["title"],
            "\xC3\xA9 \"q\"");
}

TEST(VideoInfo, ThumbnailChoice) {
  struct Case {
    std::string doc;
    std::string thumbnail;
  };
  const std::vector<Case> cases = {
      // The first https address of the list, in list order.
      {R"({"thumbnails":[{"url":"http://a/1"},{"url":"https://b/2"},{"url":"https://c/3"}]})",
       "https://b/2"},
      // Size and preference are not read.
      {R"({"thumbnails":[{"url":"https://small","width":1,"preference":-9},{"url":"https://big","width":9}]})",
       "https://small"},
      // Elements without a usable "url" are passed over.
      {R"({"thumbnails":[7,null,"https://s",{"url":5},{"id":"x"},{"url":"https://ok"}]})",
       "https://ok"},
      // The scheme is compared exactly.
      {R"({"thumbnails":[{"url":"HTTPS://up"},{"url":" https://blank"},{"url":"https:/one"}],"thumbnail":"t"})",
       "t"},
      // No https element: "thumbnail" as it is, whatever it holds.
      {R"({"thumbnails":[{"url":"http://a/1"}],"thumbnail":"http://plain/t.jpg"})",
       "http://plain/t.jpg"},
      {R"({"thumbnails":[],"thumbnail":""})", ""},
      {R"({"thumbnail":"ftp://x"})", "ftp://x"},
      // The list wins over "thumbnail".
      {R"({"thumbnail":"https://single","thumbnails":[{"url":"https://list"}]})", "https://list"},
      // Neither: the address built from the id.
      {R"({"thumbnails":[{"url":"http://a/1"}],"thumbnail":null})", FALLBACK},
      {R"({"thumbnails":[]})", FALLBACK},
  };
  for (const auto& c : cases) EXPECT_EQ(thumbnail_of(c.doc), c.thumbnail) << c.doc;
  // The id goes between "/vi/" and "/hqdefault.jpg".
  EXPECT_EQ(fallback_thumbnail("dQw4w9WgXcQ"), "https://i.ytimg.com/vi/dQw4w9WgXcQ/hqdefault.jpg");
}

// The reply's keys run formats, title, videoId and each entry's run filesize, format_id,
// resolution; the resolution is the height with "p", so 720 gives "720p". A non-object document
// still gives the fallback entry and an empty title.
TEST(FormatList, KeysInByteOrder) {
  EXPECT_EQ(
      formats_of(
          R"({"title":"T","formats":[{"ext":"mp4","height":720,"format_id":"22","filesize":9}]})"),
      R"({"formats":[{"filesize":9,"format_id":"22","resolution":"720p"}],"title":"T","videoId":"abcDEF12_-x"})");
  EXPECT_EQ(formats_of("[1,2,3]"),
            R"({"formats":)" + FALLBACK_ENTRY + R"(,"title":"","videoId":"abcDEF12_-x"})");
}

// Tracing the six elements: 139 is dropped for vcodec "none", 248 for ext "webm", 298 as a second
// 720; 18's null size becomes 0; the three left sort as 1080, 720, 360.
TEST(FormatList, TheDocumentOfTheFake) {
  // yt-dlp's order: audio-only mp4, 360, 1080, 720, a second 720, webm.
  const std::string formats = R"([
    {"format_id":"139","ext":"mp4","vcodec":"none","height":144,"filesize":1000},
    {"format_id":"18","ext":"mp4","vcodec":"avc1","height":360,"filesize":null},
    {"format_id":"137","ext":"mp4","vcodec":"avc1","height":1080,"filesize":50000000},
    {"format_id":"136","ext":"mp4","vcodec":"avc1","height":720,"filesize":20000000},
    {"format_id":"298","ext":"mp4","vcodec":"avc1","height":720,"filesize":25000000},
    {"format_id":"248","ext":"webm","vcodec":"vp9","height":1440,"filesize":40000000}])";
  EXPECT_EQ(entries_of(formats), R"([{"filesize":50000000,"format_id":"137","resolution":"1080p"},)"
                                 R"({"filesize":20000000,"format_id":"136","resolution":"720p"},)"
                                 R"({"filesize":0,"format_id":"18","resolution":"360p"}])");
}

// An element is listed only when it is an object whose "ext" is exactly "mp4", whose "height" is a
// positive integer within 64 unsigned bits (no fraction or exponent form), and whose "vcodec" is
// not the string "none".
TEST(FormatList, WhichElementsCount) {
  struct Case {
    std::string element;  // one element of "formats"
    bool listed;
  };
  const std::vector<Case> cases = {
      {R"({"ext":"mp4","height":480})", true},  // no vcodec: kept
      {R"({"ext":"mp4","height":480,"vcodec":null})", true},
      {R"({"ext":"mp4","height":480,"vcodec":5})", true},
      {R"({"ext":"mp4","height":480,"vcodec":"None"})", true},
      {R"({"ext":"mp4","height":480,"vcodec":"none"})", false},
      {R"({"ext":"MP4","height":480})", false},
      {R"({"ext":"mp4 ","height":480})", false},
      {R"({"ext":"webm","height":480})", false},
      {R"({"height":480})", false},
      {R"({"ext":"mp4"})", false},
      {R"({"ext":"mp4","height":0})", false},
      {R"({"ext":"mp4","height":null})", false},
      {R"({"ext":"mp4","height":480.0})", false},
      {R"({"ext":"mp4","height":4.8e2})", false},
      {R"({"ext":"mp4","height":-480})", false},
      {R"({"ext":"mp4","height":"480"})", false},
      {R"({"ext":"mp4","height":18446744073709551616})", false},  // beyond 64 bits
      {R"({"ext":"mp4","height":1})", true},
      {R"(["mp4",480])", false},
      {R"("mp4")", false},
  };
  // Each element goes alone into the array, so a refused element leaves nothing and the reply
  // shows FALLBACK_ENTRY; a listed one is checked only by differing from it.
  for (const auto& c : cases) {
    const std::string entries = entries_of("[" + c.element + "]");
    if (c.listed) {
      EXPECT_NE(entries, FALLBACK_ENTRY) << c.element;
    } else {
      EXPECT_EQ(entries, FALLBACK_ENTRY) << c.element;
    }
  }
  // The largest 64-bit height is still listed; without "format_id" and "filesize" the entry gets
  // "" and 0.
  EXPECT_EQ(entries_of(R"([{"ext":"mp4","height":18446744073709551615}])"),
            R"([{"filesize":0,"format_id":"","resolution":"18446744073709551615p"}])");
}

// format_id is kept only when a string, so 22 and null give "". filesize is kept only when a
// non-negative integer: a fraction, exponent form, string, null or -1 gives 0, while the largest
// 64-bit value passes.
TEST(FormatList, FormatIdAndFilesize) {
  struct Case {
    std::string members;  // added to an mp4 element of height 720
    std::string entry;
  };
  const std::vector<Case> cases = {
      {R"("format_id":"22","filesize":123)",
       R"({"filesize":123,"format_id":"22","resolution":"720p"})"},
      {R"("format_id":22,"filesize":0)", R"({"filesize":0,"format_id":"","resolution":"720p"})"},
      {R"("format_id":null,"filesize":null)",
       R"({"filesize":0,"format_id":"","resolution":"720p"})"},
      {R"("format_id":"","filesize":1.5)", R"({"filesize":0,"format_id":"","resolution":"720p"})"},
      {R"("filesize":-1)", R"({"filesize":0,"format_id":"","resolution":"720p"})"},
      {R"("filesize":"123")", R"({"filesize":0,"format_id":"","resolution":"720p"})"},
      {R"("filesize":1e3)", R"({"filesize":0,"format_id":"","resolution":"720p"})"},
      // Only "filesize" is read.
      {R"("filesize_approx":77)", R"({"filesize":0,"format_id":"","resolution":"720p"})"},
      {R"("filesize":18446744073709551615)",
       R"({"filesize":18446744073709551615,"format_id":"","resolution":"720p"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(entries_of(R"([{"ext":"mp4","height":720,)" + c.members + "}]"), "[" + c.entry + "]")
        << c.members;
}

// Tracing: 480 "a" is kept, 2160 "b" kept, 480 "c" dropped as a second 480, 90 "d" and 1080 "e"
// kept, giving 2160, 1080, 480, 90.
TEST(FormatList, OnePerHeightLargestFirst) {
  // Numeric order, not text order ("480p" sorts after "2160p" as text); the
  // first element of a height keeps its own id and size.
  EXPECT_EQ(entries_of(R"([
      {"ext":"mp4","height":480,"format_id":"a","filesize":1},
      {"ext":"mp4","height":2160,"format_id":"b"},
      {"ext":"mp4","height":480,"format_id":"c","filesize":3},
      {"ext":"mp4","height":90,"format_id":"d"},
      {"ext":"mp4","height":1080,"format_id":"e"}])"),
            R"([{"filesize":0,"format_id":"b","resolution":"2160p"},)"
            R"({"filesize":0,"format_id":"e","resolution":"1080p"},)"
            R"({"filesize":1,"format_id":"a","resolution":"480p"},)"
            R"({"filesize":0,"format_id":"d","resolution":"90p"}])");
  // A duplicate whose first element was skipped does not count as seen.
  EXPECT_EQ(
      entries_of(
          R"([{"ext":"webm","height":720,"format_id":"w"},{"ext":"mp4","height":720,"format_id":"m"}])"),
      R"([{"filesize":0,"format_id":"m","resolution":"720p"}])");
}

// An empty array, null, an object, a string, or an array without objects all leave nothing to
// list; a document without "formats" also gets the fallback entry and keeps its title.
TEST(FormatList, NothingToListGivesTheFallbackEntry) {
  for (const std::string formats :
       {R"([])", R"(null)", R"({"ext":"mp4","height":720})", R"("mp4")", R"([1,null])"})
    EXPECT_EQ(entries_of(formats), FALLBACK_ENTRY) << formats;
  EXPECT_EQ(formats_of(R"({"title":"T"})"),
            R"({"formats":)" + FALLBACK_ENTRY + R"(,"title":"T","videoId":"abcDEF12_-x"})");
}

// The number is read from at most one leading "+", then decimal digits, then any number of "p" and
// nothing else; any other label, or a number past the 64-bit maximum, gives 0. "007p" gives 7,
// "++7p" and "7p7" give 0.
TEST(ResolutionOrder, NumberInLabel) {
  struct Case {
    std::string label;
    std::uint64_t number;
  };
  const std::vector<Case> cases = {
      {"720p", 720},
      {"720", 720},
      {"720ppp", 720},
      {"+720p", 720},
      {"0p", 0},
      {"007p", 7},
      {"18446744073709551615p", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616p", 0},
      {"", 0},
      {"p", 0},
      {"+", 0},
      {"++7p", 0},
      {"-7p", 0},
      {" 7p", 0},
      {"7p ", 0},
      {"7p7", 0},
      {"7.5p", 0},
      {"best", 0},
      {"\xD9\xA7p", 0},  // ARABIC-INDIC DIGIT SEVEN
  };
  for (const auto& c : cases) EXPECT_EQ(resolution_number(c.label), c.number) << c.label;
}

// The numbers are 0, 360, 0, 1080, 1080, 720, 0; sorting them downward keeps "1080p" before
// "+1080" and "best", "x", "0p" in their input order at the end.
TEST(ResolutionOrder, StableDescendingSort) {
  std::vector<std::string> labels = {"best", "360p", "x", "1080p", "+1080", "720p", "0p"};
  std::stable_sort(labels.begin(), labels.end(), compare_resolution_desc);
  // Equal numbers keep their order.
  EXPECT_EQ(labels,
            (std::vector<std::string>{"1080p", "+1080", "720p", "360p", "best", "x", "0p"}));
  // Equal numbers compare false both ways, as std::stable_sort's strict weak ordering requires.
  EXPECT_FALSE(compare_resolution_desc("720p", "720p"));
  EXPECT_TRUE(compare_resolution_desc("1080p", "720p"));
  EXPECT_FALSE(compare_resolution_desc("720p", "1080p"));
}

}  // namespace
}  // namespace korvella::youtube
