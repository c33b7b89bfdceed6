// The grant of the window "main" and the check of every page call.
#include <gtest/gtest.h>

#include "permissions.hpp"

namespace {

using korvella::desktop::PermissionAuthority;

// One page call: command, calling window's label, page URL, and the expected outcome.
struct CallCase {
  const char* command;
  const char* window;
  const char* url;
  const char* refusal;  // nullptr: the call runs; else a part of the message
};

class MainWindowGrant : public testing::TestWithParam<CallCase> {};

// Matching a part of the refusal text shows which check refused the call: the command, the window
// or the origin.
TEST_P(MainWindowGrant, ChecksCommandWindowAndOrigin) {
  const PermissionAuthority authority(korvella::desktop::MAIN_WINDOW_PERMISSIONS);
  const auto& c = GetParam();
  const auto allowed = authority.check(c.command, c.window, c.url);
  if (!c.refusal) {
    EXPECT_TRUE(allowed) << allowed.error();
  } else {
    ASSERT_FALSE(allowed) << c.command << " in " << c.window << " from " << c.url;
    EXPECT_NE(allowed.error().find(c.refusal), std::string::npos) << allowed.error();
  }
}

// Commands must match exactly, so a trailing space is refused. The app origin is accepted with or
// without a path, query or fragment, but not with a port, user info, a longer host name or another
// scheme. about:blank and the empty URL count as outside.
INSTANTIATE_TEST_SUITE_P(
    Calls, MainWindowGrant,
    testing::Values(
        CallCase{"plugin:dialog|save", "main", "korvella://localhost/", nullptr},
        CallCase{"plugin:dialog|save", "main", "korvella://localhost/index.html?x#y", nullptr},
        CallCase{"plugin:dialog|save", "main", "korvella://localhost", nullptr},
        CallCase{"plugin:dialog|save", "main", "korvella://localhost#top", nullptr},
        CallCase{"plugin:service|status", "main", "korvella://localhost/", nullptr},
        CallCase{"plugin:service|status", "other", "korvella://localhost/", "window \"other\""},
        CallCase{"plugin:service|status", "main", "http://127.0.0.1:18080/", "outside"},
        // Commands outside the grant.
        CallCase{"plugin:window|create", "main", "korvella://localhost/", "not allowed"},
        CallCase{"plugin:dialog|open", "main", "korvella://localhost/", "not allowed"},
        CallCase{"plugin:dialog|save ", "main", "korvella://localhost/", "not allowed"},
        CallCase{"", "main", "korvella://localhost/", "not allowed"},
        // Other windows: the pattern "main" has no wildcard.
        CallCase{"plugin:dialog|save", "other", "korvella://localhost/", "window \"other\""},
        CallCase{"plugin:dialog|save", "main2", "korvella://localhost/", "window"},
        CallCase{"plugin:dialog|save", "", "korvella://localhost/", "window"},
        // Pages outside the application.
        CallCase{"plugin:dialog|save", "main", "https://duckduckgo.com/", "outside"},
        CallCase{"plugin:dialog|save", "main", "http://localhost/", "outside"},
        CallCase{"plugin:dialog|save", "main", "korvella://localhost.evil.example/", "outside"},
        CallCase{"plugin:dialog|save", "main", "korvella://localhostx/", "outside"},
        CallCase{"plugin:dialog|save", "main", "korvella://localhost@evil.example/", "outside"},
        CallCase{"plugin:dialog|save", "main", "korvella://localhost:8080/", "outside"},
        CallCase{"plugin:dialog|save", "main", "korvella://other/", "outside"},
        CallCase{"plugin:dialog|save", "main", "about:blank", "outside"},
        CallCase{"plugin:dialog|save", "main", "", "outside"}));

// The second argument lists denied commands, and a denial wins over the matching grant.
TEST(PermissionAuthority, DeniedCommandsAreRefusedEvenWhenGranted) {
  const PermissionAuthority authority(korvella::desktop::MAIN_WINDOW_PERMISSIONS,
                                      {"plugin:dialog|save"});
  EXPECT_FALSE(authority.check("plugin:dialog|save", "main", "korvella://localhost/"));
}

TEST(PermissionAuthority, RemoteOriginsPassOnlyGrantsNotLimitedToTheApp) {
  // The false in this grant lifts the app-origin limit, so a remote page passes. The window
  // pattern still applies, and "other" does not match "m*".
  const std::vector<korvella::desktop::GrantedCommand> granted = {{"plugin:x|y", "m*", false}};
  const PermissionAuthority authority(granted);
  EXPECT_TRUE(authority.check("plugin:x|y", "main", "https://example.com/"));
  EXPECT_FALSE(authority.check("plugin:x|y", "other", "https://example.com/"));
}

// Patterns must match the whole label, case-sensitively. * takes any run, empty included, and ?
// takes exactly one character. For "a*b*c" on "aXbYbZc", the first * takes "X" and the second
// "YbZ"; without the final c there is no match. An empty pattern matches only an empty label.
TEST(WindowPattern, Wildcards) {
  const struct {
    const char* pattern;
    const char* label;
    bool matches;
  } cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "mai", false},
      {"main", "mainx", false},
      {"*", "", true},
      {"*", "anything", true},
      {"m*", "main", true},
      {"m*n", "main", true},
      {"m*n", "mains", false},
      {"?ain", "main", true},
      {"?ain", "ain", false},
      {"*a*i*", "main", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"", "", true},
      {"", "main", false},
  };
  // The pattern and the label are printed so a failing row can be told apart.
  for (const auto& c : cases) {
    EXPECT_EQ(korvella::desktop::window_pattern_matches(c.pattern, c.label), c.matches)
        << c.pattern << " vs " << c.label;
  }
}

}  // namespace
