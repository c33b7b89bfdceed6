#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/origin_policy.hpp"

namespace korvella::http {
namespace {

// What the browser tests and the development server pass with --allow-origin.
const std::vector<std::string> EXTRA{"http://127.0.0.1:5173", "https://dev.example:8443"};

TEST(OriginPolicy, TheAppPageAndTheGivenOriginsAreAdmittedExactly) {
  struct Case {
    const char* origin;
    bool alone;       // admitted without extra origins
    bool with_extra;  // admitted with EXTRA
  };
  const Case cases[] = {
      {"korvella://localhost", true, true},
      {"http://127.0.0.1:5173", false, true},
      {"https://dev.example:8443", false, true},
      // Another account can serve a page on any loopback port.
      {"http://127.0.0.1", false, false},
      {"http://127.0.0.1:8000", false, false},
      {"http://127.0.0.1:18080", false, false},
      {"https://localhost:8443", false, false},
      {"http://localhost:3000", false, false},
      {"http://[::1]:8080", false, false},
      // Near-misses of the app's own origin.
      {"KORVELLA://localhost", false, false},
      {"korvella://LOCALHOST", false, false},
      {"korvella://localhost/", false, false},
      {"korvella://localhost:80", false, false},
      {"korvella://localhost.", false, false},
      {"korvella://localhost.evil.example", false, false},
      {"korvella://evil", false, false},
      {" korvella://localhost", false, false},
      {"korvella://localhost ", false, false},
      {"http://localhost", false, false},
      // Near-misses of an extra origin.
      {"http://127.0.0.1:5174", false, false},   // another port
      {"http://127.0.0.1:517", false, false},    // a prefix
      {"http://127.0.0.1:51730", false, false},  // an extension
      {"https://127.0.0.1:5173", false, false},  // another scheme
      {"http://localhost:5173", false, false},   // another name of the same host
      {"http://[::1]:5173", false, false},
      {"HTTP://127.0.0.1:5173", false, false},  // case
      {"https://DEV.example:8443", false, false},
      {"http://127.0.0.1:5173/", false, false},  // trailing slash
      {"http://127.0.0.1:5173 ", false, false},
      {"http://127.0.0.1:5173#", false, false},
      {"http://user@127.0.0.1:5173", false, false},
      {"https://dev.example:8443.evil.example", false, false},
      {"null", false, false},
      {"", false, false},
      {"https://example.com", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_allowed_origin(c.origin), c.alone) << c.origin;
    EXPECT_EQ(is_allowed_origin(c.origin, EXTRA), c.with_extra) << c.origin;
  }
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
  // Each group is one fault, told by one reason of its own (the texts
  // themselves are korvella-service's, checked by its start tests).
  const std::vector<std::vector<const char*>> faults = {
      // Not scheme://host[:port] at all.
      {"", "127.0.0.1:5173", "://127.0.0.1:5173", "http://", "http://:5173", "1http://x",
       "ht tp://x", "http://a b", "http://user@127.0.0.1:5173", "http://caf\xc3\xa9.example",
       "http://[::1", "http://[]:80", "http://[::1]x", "http://[::g]"},
      // Something after the host or port.
      {"http://127.0.0.1:5173/", "http://127.0.0.1:5173/index.html", "http://127.0.0.1:5173?x",
       "http://127.0.0.1:5173#x"},
      // A port that is no port number.
      {"http://x:", "http://x:65536", "http://x:05173", "http://x:51a", "http://x:1:2"},
      // Upper case.
      {"HTTP://127.0.0.1:5173", "http://LocalHost:5173", "http://[::FFFF:7f00:1]"},
      // The scheme's default port written out.
      {"http://127.0.0.1:80", "https://dev.example:443"},
  };
  std::vector<std::string> reasons;
  for (const auto& group : faults) {
    std::optional<std::string> reason;
    for (const char* origin : group) {
      const auto form = check_origin_form(origin);
      ASSERT_FALSE(form) << origin;
      EXPECT_FALSE(form.error().empty()) << origin;
      if (!reason) reason = form.error();
      EXPECT_EQ(form.error(), *reason) << origin << " is not refused as " << group.front();
    }
    for (const std::string& other : reasons) EXPECT_NE(*reason, other) << group.front();
    reasons.push_back(*reason);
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
