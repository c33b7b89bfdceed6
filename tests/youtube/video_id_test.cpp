/*
 * Checks extract_video_id against tables of URL strings, each paired with the id it must yield or
 * with no id, grouped by theme into parameterized suites that all run the one Extracts test. The
 * cases pin URL-style host parsing: letter case, port, credentials, fragment, surrounding blanks
 * and embedded tabs or line breaks do not change the result, while a missing scheme or any of the
 * listed foreign hosts gives no id. The last test checks that canonical_video_url builds an
 * address from which the same id is extracted again.
 */
#include "youtube/video_id.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "support/printable.hpp"

namespace {

using korvella::youtube::canonical_video_url;
using korvella::youtube::extract_video_id;

// The eleven-character id expected from every accepted form; the Candidates suite shows that ten
// or twelve characters give no id.
constexpr const char* kId = "dQw4w9WgXcQ";

// One row of a suite: the input and the expected outcome, where nullopt means the input must be
// refused.
struct IdCase {
  // Passed unchanged to extract_video_id, so rows can hold tabs, line breaks and raw non-ASCII
  // bytes.
  const char* url;
  // A std::string so EXPECT_EQ compares by content with the returned optional; an id returned
  // where nullopt is expected fails the row.
  std::optional<std::string> id;
};

using korvella::test::printable;

// gtest finds this PrintTo by argument-dependent lookup and uses it to name a failing row by its
// quoted URL, passed through printable, instead of dumping the struct's bytes.
void PrintTo(const IdCase& c, std::ostream* os) { *os << '"' << printable(c.url) << '"'; }

// A fixture without state; each INSTANTIATE_TEST_SUITE_P below adds its rows to the same Extracts
// test.
class VideoId : public testing::TestWithParam<IdCase> {};

TEST_P(VideoId, Extracts) { EXPECT_EQ(extract_video_id(GetParam().url), GetParam().id); }

// Short links take the first path segment, watch hosts take the "v" query pair, and shorts links
// take the segment after "/shorts/".
INSTANTIATE_TEST_SUITE_P(
    AcceptedForms, VideoId,
    testing::Values(IdCase{"https://youtu.be/dQw4w9WgXcQ", kId},
                    IdCase{"https://www.youtu.be/dQw4w9WgXcQ", kId},
                    IdCase{"https://youtube.com/watch?v=dQw4w9WgXcQ", kId},
                    IdCase{"https://www.youtube.com/watch?v=dQw4w9WgXcQ", kId},
                    IdCase{"https://m.youtube.com/watch?v=dQw4w9WgXcQ", kId},
                    IdCase{"https://www.youtube.com/watch?feature=share&list=PL1&v=dQw4w9WgXcQ&t=3",
                           kId},
                    IdCase{"https://youtube.com/shorts/dQw4w9WgXcQ", kId},
                    IdCase{"https://www.youtube.com/shorts/dQw4w9WgXcQ", kId},
                    IdCase{"https://m.youtube.com/shorts/dQw4w9WgXcQ?feature=share", kId},
                    // Any path of a watch host yields its "v" pair.
                    IdCase{"https://www.youtube.com/embed/xyz?v=dQw4w9WgXcQ", kId},
                    IdCase{"https://www.youtube.com/?v=dQw4w9WgXcQ", kId}));

// The last three rows show that a scheme is required: a bare host or a scheme-relative "//"
// address gives no id.
INSTANTIATE_TEST_SUITE_P(
    IgnoredParts, VideoId,
    testing::Values(IdCase{"https://WWW.YouTube.COM/watch?v=dQw4w9WgXcQ", kId},
                    IdCase{"https://youtube.com:8443/watch?v=dQw4w9WgXcQ", kId},
                    IdCase{"https://user:pw@youtu.be/dQw4w9WgXcQ", kId},
                    IdCase{"https://youtu.be/dQw4w9WgXcQ#t=10", kId},
                    IdCase{"ftp://youtube.com/watch?v=dQw4w9WgXcQ", kId},
                    // Non-special schemes keep the host's case; the host is lower-cased.
                    IdCase{"sc://YOUTU.BE/dQw4w9WgXcQ", kId},
                    IdCase{" \t https://youtu.be/dQw4w9WgXcQ \n ", kId},
                    IdCase{"https://you\ttu.be/dQw4w9\nWgXcQ",
                           kId},  // tabs and line breaks removed
                    IdCase{"youtu.be/dQw4w9WgXcQ", std::nullopt},
                    IdCase{"www.youtube.com/watch?v=dQw4w9WgXcQ", std::nullopt},
                    IdCase{"//youtu.be/dQw4w9WgXcQ", std::nullopt}));

// The id is the first non-empty path segment, with the query ignored and no percent-decoding, so
// "%51" stays three characters and the candidate fails. "/shorts/" on youtu.be makes "shorts" the
// six-character candidate, which fails.
INSTANTIATE_TEST_SUITE_P(
    ShortLinks, VideoId,
    testing::Values(IdCase{"https://youtu.be///dQw4w9WgXcQ", kId},  // all leading slashes skipped
                    IdCase{"https://youtu.be/dQw4w9WgXcQ/extra", kId},
                    IdCase{"https://youtu.be/dQw4w9WgXcQ?v=aaaaaaaaaaa&si=x", kId},
                    IdCase{"https://youtu.be/", std::nullopt},
                    IdCase{"https://youtu.be", std::nullopt},
                    IdCase{"https://youtu.be/?v=dQw4w9WgXcQ", std::nullopt},
                    // The path stays percent-encoded.
                    IdCase{"https://youtu.be/dQw4w9WgXc%51", std::nullopt},
                    IdCase{"https://youtu.be/dQw4w9WgX%20", std::nullopt},
                    // Dot segments are resolved first.
                    IdCase{"https://youtu.be/x/../dQw4w9WgXcQ", kId},
                    IdCase{"https://youtu.be/shorts/dQw4w9WgXcQ", std::nullopt}));

// Pairs are split on "&" and names are compared exactly after decoding. On a shorts path a "v"
// pair also decides: "?v=bad" refuses the link, while "V" is another name and is ignored. A "v"
// after "#" belongs to the fragment and is not read.
INSTANTIATE_TEST_SUITE_P(WatchQueries, VideoId,
                         testing::Values(
                             // The first "v" pair decides, even when it fails the id test.
                             IdCase{"https://youtube.com/watch?v=dQw4w9WgXc&v=dQw4w9WgXcQ",
                                    std::nullopt},
                             IdCase{"https://youtube.com/watch?v=&v=dQw4w9WgXcQ", std::nullopt},
                             IdCase{"https://youtube.com/watch?v&v=dQw4w9WgXcQ", std::nullopt},
                             IdCase{"https://youtube.com/watch?&&v=dQw4w9WgXcQ&&", kId},
                             IdCase{"https://youtube.com/watch?V=dQw4w9WgXcQ", std::nullopt},
                             IdCase{"https://youtube.com/watch?vv=dQw4w9WgXcQ&v1=x", std::nullopt},
                             IdCase{"https://youtube.com/shorts/dQw4w9WgXcQ?V=abc", kId},
                             IdCase{"https://youtube.com/shorts/dQw4w9WgXcQ?v=bad", std::nullopt},
                             // Escapes in the query are decoded before the test; "+" is a space.
                             IdCase{"https://youtube.com/watch?v=dQw4w9WgXc%51", kId},
                             IdCase{"https://youtube.com/watch?v=dQw4w9%2DgXcQ", "dQw4w9-gXcQ"},
                             IdCase{"https://youtube.com/watch?%76=dQw4w9WgXcQ", kId},
                             IdCase{"https://youtube.com/watch?v=dQw4w9WgXc+", std::nullopt},
                             IdCase{"https://youtube.com/watch?v=dQw4w9WgXc%2", std::nullopt},
                             IdCase{"https://youtube.com/watch?x=1#v=dQw4w9WgXcQ", std::nullopt},
                             IdCase{"https://youtube.com/watch", std::nullopt},
                             IdCase{"https://youtube.com/embed/dQw4w9WgXcQ", std::nullopt},
                             IdCase{"https://youtube.com/v/dQw4w9WgXcQ", std::nullopt},
                             IdCase{"https://youtube.com/live/dQw4w9WgXcQ", std::nullopt}));

// "shorts" must be the first path segment in lower case, and the segment right after it must be
// the id; an empty segment from "//" fails, later segments are ignored.
INSTANTIATE_TEST_SUITE_P(
    ShortsPaths, VideoId,
    testing::Values(IdCase{"https://youtube.com/shorts/dQw4w9WgXcQ/", kId},
                    IdCase{"https://youtube.com/shorts/dQw4w9WgXcQ/more", kId},
                    IdCase{"https://youtube.com/Shorts/dQw4w9WgXcQ", std::nullopt},
                    IdCase{"https://youtube.com/shorts//dQw4w9WgXcQ", std::nullopt},
                    IdCase{"https://youtube.com/shorts/", std::nullopt},
                    IdCase{"https://youtube.com/shorts", std::nullopt},
                    IdCase{"https://youtube.com/x/shorts/dQw4w9WgXcQ", std::nullopt}));

// A candidate must be exactly eleven bytes, each a letter, digit, "-" or "_". "dQw4w9WgX%C3%A9"
// decodes to nine letters plus two non-ASCII bytes: eleven bytes, yet refused for the bytes
// themselves.
INSTANTIATE_TEST_SUITE_P(
    Candidates, VideoId,
    testing::Values(IdCase{"https://youtu.be/dQw4w9WgXc", std::nullopt},
                    IdCase{"https://youtu.be/dQw4w9WgXcQQ", std::nullopt},
                    IdCase{"https://youtu.be/A-_z09aZ-_9", "A-_z09aZ-_9"},
                    IdCase{"https://youtube.com/watch?v=dQw4w9WgXc%C3%A9", std::nullopt},
                    IdCase{"https://youtube.com/watch?v=dQw4w9WgX%C3%A9", std::nullopt},
                    IdCase{"https://youtube.com/watch?v=dQw4w9WgX.Q", std::nullopt},
                    IdCase{"https://youtube.com/watch?v=%20dQw4w9WgXcQ", std::nullopt}));

// A trailing dot, a look-alike or extra label, an IP address, a port above 65535 and a host-less
// scheme all give no id. In an https URL a backslash ends the host just as "/" does, and "#"
// starts the fragment, so the "@youtu.be" after either is not the host.
INSTANTIATE_TEST_SUITE_P(
    ForeignHosts, VideoId,
    testing::Values(IdCase{"https://music.youtube.com/watch?v=dQw4w9WgXcQ", std::nullopt},
                    IdCase{"https://www.m.youtube.com/watch?v=dQw4w9WgXcQ", std::nullopt},
                    IdCase{"https://youtube.com./watch?v=dQw4w9WgXcQ", std::nullopt},
                    IdCase{"https://youtu.be./dQw4w9WgXcQ", std::nullopt},
                    IdCase{"https://notyoutube.com/watch?v=dQw4w9WgXcQ", std::nullopt},
                    IdCase{"https://evil-youtu.be/dQw4w9WgXcQ", std::nullopt},
                    IdCase{"https://youtube.com.evil.example/watch?v=dQw4w9WgXcQ", std::nullopt},
                    IdCase{"https://youtube.co/watch?v=dQw4w9WgXcQ", std::nullopt},
                    IdCase{"https://142.250.185.78/watch?v=dQw4w9WgXcQ", std::nullopt},
                    IdCase{"https://[::1]/watch?v=dQw4w9WgXcQ", std::nullopt},
                    // The host is the part after the last "@".
                    IdCase{"https://youtu.be@evil.example/dQw4w9WgXcQ", std::nullopt},
                    IdCase{"https://evil.example\\@youtu.be/dQw4w9WgXcQ", std::nullopt},
                    IdCase{"https://evil.example#@youtu.be/dQw4w9WgXcQ", std::nullopt},
                    IdCase{"mailto:youtu.be/dQw4w9WgXcQ", std::nullopt},
                    IdCase{"https://youtube.com:99999/watch?v=dQw4w9WgXcQ", std::nullopt}));

// Hosts that reach a listed name only through URL host parsing.
INSTANTIATE_TEST_SUITE_P(HostParsing, VideoId,
                         testing::Values(IdCase{"https://%79outu.be/dQw4w9WgXcQ", kId},
                                         IdCase{"https://youtu.be\\dQw4w9WgXcQ", kId},
                                         IdCase{"https://\xEF\xBD\x99outu.be/dQw4w9WgXcQ",
                                                kId},  // full-width y
                                         IdCase{"sc://youtu.be%2E/dQw4w9WgXcQ", std::nullopt}));

// The address yt-dlp is given names the video again, whatever the id holds.
// (The routes' tests pin the address itself, as yt-dlp receives it.)
TEST(CanonicalVideoUrl, NamesTheSameVideo) {
  // Ids made only of "-", "_" or digits check that no character of the id set is altered or taken
  // as a delimiter in the built address.
  for (const char* id : {kId, "A-_z09aZ-_9", "-----------", "___________", "00000000000"}) {
    // Names the id in any failure message from this iteration of the loop.
    SCOPED_TRACE(id);
    EXPECT_EQ(extract_video_id(canonical_video_url(id)), id);
  }
}

}  // namespace
