#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http/origin_policy.hpp"

namespace korvella::http {
namespace {

// What the browser tests and the development server pass with --allow-origin.
const std::vector<std::string> EXTRA{"http://127.0.0.1:5173", "https://dev.example:8443"};

TEST(OriginPolicy, WithoutExtraOriginsOnlyTheAppPageIsAdmitted) {
  struct Case {
    const char* origin;
    bool admitted;
  };
  const Case cases[] = {
      {"korvella://localhost", true},
      // Another account can serve a page on any loopback port.
      {"http://127.0.0.1", false},
      {"http://127.0.0.1:8000", false},
      {"http://127.0.0.1:18080", false},
      {"https://localhost:8443", false},
      {"http://localhost:3000", false},
      {"http://[::1]:8080", false},
      // Near-misses of the app's own origin.
      {"KORVELLA://localhost", false},
      {"korvella://LOCALHOST", false},
      {"korvella://localhost/", false},
      {"korvella://localhost:80", false},
      {"korvella://localhost.", false},
      {"korvella://localhost.evil.example", false},
      {"korvella://evil", false},
      {" korvella://localhost", false},
      {"korvella://localhost ", false},
      {"http://localhost", false},
      {"null", false},
      {"", false},
      {"https://example.com", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_allowed_origin(c.origin), c.admitted) << c.origin;
    // Extra origins add to the app's and take nothing away.
    const bool extra = std::find(EXTRA.begin(), EXTRA.end(), c.origin) != EXTRA.end();
    EXPECT_EQ(is_allowed_origin(c.origin, EXTRA), c.admitted || extra) << c.origin;
  }
}

TEST(OriginPolicy, AnExtraOriginIsAdmittedExactlyAsGiven) {
  struct Case {
    const char* origin;
    bool admitted;
  };
  const Case cases[] = {
      {"http://127.0.0.1:5173", true},
      {"https://dev.example:8443", true},
      {"korvella://localhost", true},
      {"http://127.0.0.1:5174", false},   // another port
      {"http://127.0.0.1:517", false},    // a prefix
      {"http://127.0.0.1:51730", false},  // an extension
      {"http://127.0.0.1", false},        // no port
      {"https://127.0.0.1:5173", false},  // another scheme
      {"http://localhost:5173", false},   // another name of the same host
      {"http://[::1]:5173", false},
      {"HTTP://127.0.0.1:5173", false},  // case
      {"https://DEV.example:8443", false},
      {"http://127.0.0.1:5173/", false},  // trailing slash
      {"http://127.0.0.1:5173 ", false},
      {"http://127.0.0.1:5173#", false},
      {"http://user@127.0.0.1:5173", false},
      {"https://dev.example:8443.evil.example", false},
      {"null", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_allowed_origin(c.origin, EXTRA), c.admitted) << c.origin;
}

TEST(OriginPolicy, AnExtraEntryThatIsNoOriginAdmitsNothing) {
  // "" or "null" as an entry would otherwise admit a header of that value.
  const std::vector<std::string> entries{"", "null", "http://127.0.0.1:5173/", "127.0.0.1:5173"};
  for (const std::string& entry : entries) EXPECT_FALSE(is_allowed_origin(entry, entries)) << entry;
}

TEST(OriginPolicy, OriginFormIsWhatABrowserSends) {
  for (const char* origin :
       {"http://127.0.0.1:5173", "http://localhost:5173", "https://dev.example",
        "http://[::1]:8080", "http://[2001:db8::1]", "korvella://localhost", "http://localhost:0",
        "app+x.y-z://host_1.example", "ws://127.0.0.1:18081", "http://localhost.:5173"}) {
    EXPECT_TRUE(check_origin_form(origin)) << origin;
  }
  struct Case {
    const char* origin;
    const char* reason;  // a part of the message
  };
  const Case cases[] = {
      {"", "scheme://host[:port]"},
      {"127.0.0.1:5173", "scheme://host[:port]"},
      {"://127.0.0.1:5173", "scheme://host[:port]"},
      {"http://", "scheme://host[:port]"},
      {"http://:5173", "scheme://host[:port]"},
      {"1http://x", "scheme://host[:port]"},
      {"ht tp://x", "scheme://host[:port]"},
      {"http://a b", "scheme://host[:port]"},
      {"http://user@127.0.0.1:5173", "scheme://host[:port]"},
      {"http://caf\xc3\xa9.example", "scheme://host[:port]"},
      {"http://[::1", "scheme://host[:port]"},
      {"http://[]:80", "scheme://host[:port]"},
      {"http://[::1]x", "scheme://host[:port]"},
      {"http://[::g]", "scheme://host[:port]"},
      {"http://127.0.0.1:5173/", "no \"/\""},
      {"http://127.0.0.1:5173/index.html", "no \"/\""},
      {"http://127.0.0.1:5173?x", "no \"/\""},
      {"http://127.0.0.1:5173#x", "no \"/\""},
      {"http://x:", "0 to 65535"},
      {"http://x:65536", "0 to 65535"},
      {"http://x:05173", "0 to 65535"},
      {"http://x:51a", "0 to 65535"},
      {"http://x:1:2", "0 to 65535"},
      {"HTTP://127.0.0.1:5173", "lower case"},
      {"http://LocalHost:5173", "lower case"},
      {"http://[::FFFF:7f00:1]", "lower case"},
      {"http://127.0.0.1:80", "default port"},
      {"https://dev.example:443", "default port"},
  };
  for (const Case& c : cases) {
    const auto form = check_origin_form(c.origin);
    ASSERT_FALSE(form) << c.origin;
    EXPECT_NE(form.error().find(c.reason), std::string::npos) << c.origin << ": " << form.error();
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

TEST(OriginPolicy, CallerVerdictWithExtraOrigins) {
  const auto fetch_from = [](const char* origin) {
    return CallerHeaders{origin, "127.0.0.1:18080", "same-site", "cors", "empty"};
  };
  struct Case {
    CallerHeaders caller;
    CallerVerdict alone, with_extra;
  };
  const Case cases[] = {
      {fetch_from("http://127.0.0.1:5173"), CallerVerdict::ForeignOrigin, CallerVerdict::Allowed},
      {fetch_from("http://127.0.0.1:5174"), CallerVerdict::ForeignOrigin,
       CallerVerdict::ForeignOrigin},
      {fetch_from("korvella://localhost"), CallerVerdict::Allowed, CallerVerdict::Allowed},
      // Without an Origin the Sec-Fetch-Site rule decides, extra origins or not.
      {{std::nullopt, "127.0.0.1:18080", "same-site", "no-cors", "image"},
       CallerVerdict::ForeignOrigin,
       CallerVerdict::ForeignOrigin},
      {{std::nullopt, "127.0.0.1:18080", "cross-site", "navigate", "document"},
       CallerVerdict::Allowed,
       CallerVerdict::Allowed},
      {{std::nullopt, "127.0.0.1:18080", std::nullopt, std::nullopt, std::nullopt},
       CallerVerdict::Allowed,
       CallerVerdict::Allowed},
      // The Host is judged first, whatever the Origin.
      {{"http://127.0.0.1:5173", "rebind.example:18080", "same-origin", "cors", "empty"},
       CallerVerdict::ForeignHost,
       CallerVerdict::ForeignHost},
  };
  for (const Case& c : cases) {
    const std::string what(c.caller.origin.value_or("(no origin)"));
    EXPECT_EQ(judge_caller(c.caller), c.alone) << what;
    EXPECT_EQ(judge_caller(c.caller, EXTRA), c.with_extra) << what;
  }
}

}  // namespace
}  // namespace korvella::http
