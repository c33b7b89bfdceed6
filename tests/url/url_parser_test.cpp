// Parser cases beyond the web-platform-tests set: file URLs, IDNA hosts,
// bytes that are not UTF-8, and the components the Url record exposes.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "url/url.hpp"

#include "support/printable.hpp"

namespace {

using korvella::url::parse_url;

struct HrefCase {
  const char* input;
  std::optional<std::string> href;  // nothing: must fail
};

using korvella::test::printable;

void PrintTo(const HrefCase& c, std::ostream* os) { *os << '"' << printable(c.input) << '"'; }

class UrlHref : public testing::TestWithParam<HrefCase> {};

TEST_P(UrlHref, SerialisesAsTheStandardSays) {
  const auto& c = GetParam();
  const auto url = parse_url(c.input);
  if (!c.href) {
    EXPECT_FALSE(url.has_value()) << url->href();
  } else {
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), *c.href);
  }
}

INSTANTIATE_TEST_SUITE_P(
    FileScheme, UrlHref,
    testing::Values(HrefCase{"file://host/C|/x", "file://host/C:/x"},
                    HrefCase{"file:///C|/../..", "file:///C:/"},  // the drive letter stays
                    HrefCase{"file:/C:/a/../..", "file:///C:/"},
                    HrefCase{"file://LOCALHOST/a", "file:///a"}, HrefCase{"file:C|", "file:///C:"},
                    HrefCase{"file://C|/y", "file:///C:/y"},  // a drive letter, not a host
                    HrefCase{"file:\\\\host\\p", "file://host/p"},
                    HrefCase{"file:///a/./b/%2e%2E/c", "file:///a/c"},
                    HrefCase{"file:?q", "file:///?q"}, HrefCase{"file://", "file:///"},
                    HrefCase{"file://x:8/", std::nullopt}));

INSTANTIATE_TEST_SUITE_P(
    IdnaHosts, UrlHref,
    testing::Values(
        // Full-width letters and dot map to ASCII, as browsers show them.
        HrefCase{"http://\xEF\xBC\xB9\xEF\xBD\x8F\xEF\xBD\x95\xEF\xBC\xB4\xEF\xBD\x95\xEF\xBD\x82"
                 "\xEF\xBD\x85\xEF\xBC\x8E\xEF\xBD\x83\xEF\xBD\x8F\xEF\xBD\x8D/",
                 "http://youtube.com/"},
        HrefCase{"https://%C3%A9.com/", "https://xn--9ca.com/"},     // decoded before mapping
        HrefCase{"https://E\xCC\x81.com/", "https://xn--9ca.com/"},  // normalised to NFC
        HrefCase{"http://XN--ZCA.com/", "http://xn--zca.com/"},
        HrefCase{"http://xn--a/", std::nullopt},     // not valid Punycode
        HrefCase{"http://\xC2\xAD/", std::nullopt},  // maps to nothing
        HrefCase{"http://a%00b/", std::nullopt},
        HrefCase{"http://\xC3\xA9%00.com/", std::nullopt},  // NUL must not cut the name short
        HrefCase{"http://\xC3\xA9%25.com/", std::nullopt}));

INSTANTIATE_TEST_SUITE_P(Other, UrlHref,
                         testing::Values(
                             // Bytes that are not UTF-8 read as U+FFFD, each maximal invalid part
                             // once; a removed tab does not join two stray bytes into "é".
                             HrefCase{"http://h/\xFF", "http://h/%EF%BF%BD"},
                             HrefCase{"http://h/\xC3\t\xA9", "http://h/%EF%BF%BD%EF%BF%BD"},
                             HrefCase{"http://h/?\xE2\x82", "http://h/?%EF%BF%BD"},
                             HrefCase{"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
                             HrefCase{"http://0300.0250.1/", "http://192.168.0.1/"},
                             HrefCase{"http://4294967296/", std::nullopt},
                             HrefCase{"http://99999999999999999999999999/", std::nullopt},
                             HrefCase{"http://1.2.3.09/", std::nullopt},
                             // A non-special path that ".." empties keeps one empty segment.
                             HrefCase{"x:/..", "x:/"}, HrefCase{"sc://h/a/..", "sc://h/"},
                             // Relative references need a base.
                             HrefCase{"//host/x", std::nullopt}, HrefCase{"/path", std::nullopt},
                             HrefCase{"youtube.com/watch?v=x", std::nullopt},
                             HrefCase{"", std::nullopt}, HrefCase{"http", std::nullopt}));

TEST(UrlComponents, HoldsSerialisedParts) {
  const auto url = parse_url("  HTTPS://us%65r:pa:ss@Host.Example:8443/a/./b/../c?q=1 2#f g ");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "us%65r");
  EXPECT_EQ(url->password, "pa%3Ass");
  EXPECT_EQ(url->host, "host.example");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/c");
  EXPECT_FALSE(url->opaque_path);
  EXPECT_EQ(url->query, "q=1%202");
  EXPECT_EQ(url->fragment, "f%20g");
  EXPECT_EQ(url->href(), "https://us%65r:pa%3Ass@host.example:8443/a/c?q=1%202#f%20g");
}

TEST(UrlComponents, DefaultPortAndEmptyPartsAreAbsentOrEmpty) {
  const auto url = parse_url("ws://h:0080");
  ASSERT_TRUE(url.has_value());
  EXPECT_FALSE(url->port.has_value());
  EXPECT_EQ(url->path, "/");
  EXPECT_FALSE(url->query.has_value());
  EXPECT_FALSE(url->fragment.has_value());

  const auto marked = parse_url("https://h/?#");
  ASSERT_TRUE(marked.has_value());
  EXPECT_EQ(marked->query, "");
  EXPECT_EQ(marked->fragment, "");
}

TEST(UrlComponents, OpaquePathAndOpaqueHost) {
  const auto mail = parse_url("mailto:A@b.c");
  ASSERT_TRUE(mail.has_value());
  EXPECT_FALSE(mail->host.has_value());
  EXPECT_TRUE(mail->opaque_path);
  EXPECT_EQ(mail->path, "A@b.c");

  // Opaque hosts keep their case and their escapes.
  const auto sc = parse_url("sc://H%41/x");
  ASSERT_TRUE(sc.has_value());
  EXPECT_EQ(sc->host, "H%41");

  const auto no_host = parse_url("sc:/x");
  ASSERT_TRUE(no_host.has_value());
  EXPECT_FALSE(no_host->host.has_value());
  const auto empty_host = parse_url("sc:///x");
  ASSERT_TRUE(empty_host.has_value());
  EXPECT_EQ(empty_host->host, "");
}

}  // namespace
