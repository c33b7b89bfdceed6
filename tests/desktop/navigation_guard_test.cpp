// The addresses the window's main frame may show.
#include <gtest/gtest.h>

#include <string>

#include "app_context.hpp"
#include "navigation_guard.hpp"

namespace {

using korvella::desktop::main_frame_may_show;

struct NavigationCase {
  const char* uri;
  bool redirect;
  bool shown;
};

class MainFrameGuard : public testing::TestWithParam<NavigationCase> {};

TEST_P(MainFrameGuard, ShowsOnlyTheAppAndTheDeclineAddress) {
  const auto& c = GetParam();
  EXPECT_EQ(main_frame_may_show(c.uri, c.redirect), c.shown)
      << c.uri << (c.redirect ? " (redirect)" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, MainFrameGuard,
    testing::Values(NavigationCase{"korvella://localhost/index.html", false, true},
                    NavigationCase{"korvella://localhost/", false, true},
                    NavigationCase{"korvella://localhost/index.html?x#y", false, true},
                    NavigationCase{"korvella://localhost.evil.example/", false, false},
                    NavigationCase{"korvella://localhost@evil.example/", false, false},
                    NavigationCase{"korvella://other/", false, false},
                    // The decline address as WebKit and people write it.
                    NavigationCase{"https://duckduckgo.com/", false, true},
                    NavigationCase{"https://duckduckgo.com", false, true},
                    NavigationCase{"HTTPS://DuckDuckGo.COM:443/", false, true},
                    // Anything else on the decline site, unless its own server sends us there.
                    NavigationCase{"https://duckduckgo.com/?q=x", false, false},
                    NavigationCase{"https://duckduckgo.com/html/", false, false},
                    NavigationCase{"https://duckduckgo.com/?t=h_", true, true},
                    NavigationCase{"http://duckduckgo.com/", false, false},
                    NavigationCase{"http://duckduckgo.com/", true, false},
                    NavigationCase{"https://duckduckgo.com.evil.example/", false, false},
                    NavigationCase{"https://duckduckgo.com.evil.example/", true, false},
                    NavigationCase{"https://duckduckgo.com:8443/", true, false},
                    NavigationCase{"https://duckduckgo.com@evil.example/", false, false},
                    // Other addresses.
                    NavigationCase{"http://127.0.0.1:9/elsewhere", false, false},
                    NavigationCase{"http://127.0.0.1:9/elsewhere", true, false},
                    NavigationCase{"http://127.0.0.1:18080/health", false, false},
                    NavigationCase{"file:///etc/passwd", false, false},
                    NavigationCase{"about:blank", false, false},
                    NavigationCase{"data:text/html,<p>x</p>", false, false},
                    NavigationCase{"javascript:alert(1)", false, false},
                    NavigationCase{"", false, false}, NavigationCase{"not a url", false, false}));

// The test table above names the address the page's settings give today; a
// change there must come with a look at these cases.
TEST(MainFrameGuard, DeclineAddressIsThePagesOwn) {
  EXPECT_EQ(std::string(korvella::desktop::CONSENT_DECLINE_URL), "https://duckduckgo.com/");
  EXPECT_TRUE(main_frame_may_show(korvella::desktop::CONSENT_DECLINE_URL, false));
}

}  // namespace
