// The addresses the window's main frame may show.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "app_context.hpp"
#include "navigation_guard.hpp"
#include "server/http/app_origin.hpp"
#include "server/url/url.hpp"

namespace {

using korvella::desktop::CONSENT_DECLINE_URL;
using korvella::desktop::main_frame_may_show;

// One address to judge: redirect marks a navigation started by a server redirect, and shown is the
// expected answer of main_frame_may_show.
struct NavigationCase {
  std::string name;
  std::string uri;
  bool redirect;
  bool shown;
};

// What the test's listing shows of a case, in place of its bytes.
void PrintTo(const NavigationCase& c, std::ostream* out) {
  *out << '"' << c.uri << '"' << (c.redirect ? " (redirect)" : "");
}

// ASCII-only upper-casing that leaves every other byte as it is and does not depend on the locale.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return text;
}

// The decline address, written as the page's settings have it, and its site.
struct Decline {
  std::string scheme;
  std::string host;
  std::string path;
};

// An address that does not parse, or has no host, gives three empty strings;
// DeclineAddressIsASitesHomePage fails in that case.
Decline decline() {
  const auto parsed = korvella::url::parse_url(CONSENT_DECLINE_URL);
  if (!parsed || !parsed->host) return {};
  return {parsed->scheme, *parsed->host, parsed->path};
}

std::vector<NavigationCase> cases() {
  const std::string app(korvella::APP_ORIGIN);
  const auto [scheme, host, path] = decline();
  const std::string site = scheme + "://" + host;
  // Flips between the only two schemes the table handles, so the "other scheme" cases always
  // differ from the decline scheme.
  const std::string other_scheme = scheme == "https" ? "http" : "https";
  // An explicit default port names the same address, so the capitalised case with that port must
  // still be shown.
  const std::string default_port = scheme == "https" ? "443" : "80";
  std::string bare = site + path;
  if (bare.ends_with('/')) bare.pop_back();
  // Besides plain matches, the cases try look-alike hosts, where the real host is a prefix or user
  // info, and other schemes, ports, paths and queries. A redirect is accepted only to the decline
  // site's own scheme, host and default port.
  return {
      {"AppPage", app + "/index.html", false, true},
      {"AppRoot", app + "/", false, true},
      {"AppPageWithQueryAndFragment", app + "/index.html?x#y", false, true},
      {"AppHostAsPrefix", "korvella://localhost.evil.example/", false, false},
      {"AppHostAsUserInfo", "korvella://localhost@evil.example/", false, false},
      {"AppSchemeOtherHost", "korvella://other/", false, false},
      // The decline address as WebKit and people write it.
      {"Decline", std::string(CONSENT_DECLINE_URL), false, true},
      {"DeclineWithoutTrailingSlash", bare, false, true},
      {"DeclineInCapitalsWithDefaultPort",
       upper(scheme) + "://" + upper(host) + ":" + default_port + path, false, true},
      // Anything else on the decline site, unless its own server sends us there.
      {"DeclineSiteWithQuery", site + "/?q=x", false, false},
      {"DeclineSiteOtherPath", site + "/html/", false, false},
      {"DeclineSiteRedirect", site + "/?t=h_", true, true},
      {"DeclineHostOtherScheme", other_scheme + "://" + host + "/", false, false},
      {"DeclineHostOtherSchemeRedirect", other_scheme + "://" + host + "/", true, false},
      {"DeclineHostAsPrefix", site + ".evil.example/", false, false},
      {"DeclineHostAsPrefixRedirect", site + ".evil.example/", true, false},
      {"DeclineHostOtherPortRedirect", site + ":8443/", true, false},
      {"DeclineHostAsUserInfo", site + "@evil.example/", false, false},
      // Other addresses.
      {"Elsewhere", "http://127.0.0.1:9/elsewhere", false, false},
      {"ElsewhereRedirect", "http://127.0.0.1:9/elsewhere", true, false},
      {"LocalService", "http://127.0.0.1:18080/health", false, false},
      {"LocalFile", "file:///etc/passwd", false, false},
      {"AboutBlank", "about:blank", false, false},
      {"DataPage", "data:text/html,<p>x</p>", false, false},
      {"JavaScript", "javascript:alert(1)", false, false},
      {"Empty", "", false, false},
      {"NotAUrl", "not a url", false, false},
  };
}

class MainFrameGuard : public testing::TestWithParam<NavigationCase> {};

TEST_P(MainFrameGuard, ShowsOnlyTheAppAndTheDeclineAddress) {
  const auto& c = GetParam();
  // The URI and the redirect flag are printed so a failing case shows the whole input.
  EXPECT_EQ(main_frame_may_show(c.uri, c.redirect), c.shown)
      << c.uri << (c.redirect ? " (redirect)" : "");
}

// Case names become test names, so each must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(Addresses, MainFrameGuard, testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// The table varies the decline address's scheme, host and path; it needs one
// of that form to say anything.
TEST(MainFrameGuard, DeclineAddressIsASitesHomePage) {
  // These are the conditions cases() relies on: http or https, since other_scheme and default_port
  // know no others; a host; and path "/", so bare drops exactly that slash.
  const auto [scheme, host, path] = decline();
  EXPECT_TRUE(scheme == "https" || scheme == "http") << CONSENT_DECLINE_URL;
  EXPECT_FALSE(host.empty()) << CONSENT_DECLINE_URL;
  EXPECT_EQ(path, "/") << CONSENT_DECLINE_URL;
  const auto parsed = korvella::url::parse_url(CONSENT_DECLINE_URL);
  ASSERT_TRUE(parsed);
  // With no port in the address, site + ":8443/" is a different port, and site + "/?q=x" differs
  // only by its query.
  EXPECT_FALSE(parsed->query || parsed->fragment || parsed->port || !parsed->username.empty())
      << CONSENT_DECLINE_URL;
}

}  // namespace
