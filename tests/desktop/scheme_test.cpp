// How a request on the app origin becomes an asset, with its fallbacks.
#include <glib.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "scheme_handler.hpp"

namespace korvella::desktop {
// The test page's table that the serving tests resolve against.
extern const AssetTable TEST_PAGE;
}

namespace {

using korvella::desktop::AssetProvider;

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// served_path is the asset that ends up served, which may differ from the requested path when a
// fallback applies.
struct ServeCase {
  const char* uri;
  const char* served_path;
  const char* content_type;
};

class ServeUri : public testing::TestWithParam<ServeCase> {};

TEST_P(ServeUri, FindsTheAsset) {
  const AssetProvider provider(korvella::desktop::TEST_PAGE);
  const auto served = korvella::desktop::serve_app_uri(provider, GetParam().uri);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->path, GetParam().served_path);
  EXPECT_EQ(served->content_type, GetParam().content_type);
  // The bytes must equal the provider's own decoding of the served path, so serving adds nothing
  // and loses nothing.
  EXPECT_EQ(text_of(served->bytes), text_of(*provider.get_asset(GetParam().served_path)));
}

// Query and fragment are dropped, repeated slashes are collapsed and escapes are decoded, %2F
// included. A trailing slash is ignored. A bare name tries name.html and then name/index.html.
// Anything not found, and any bad escape such as "%zz" or the cut-off "%2", falls back to
// /index.html.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServeUri,
    testing::Values(
        ServeCase{"korvella://localhost/", "/index.html", "text/html"},
        ServeCase{"korvella://localhost", "/index.html", "text/html"},
        ServeCase{"korvella://localhost/index.html", "/index.html", "text/html"},
        ServeCase{"korvella://localhost/index.html/", "/index.html", "text/html"},
        ServeCase{"korvella://localhost/?x=1#top", "/index.html", "text/html"},
        ServeCase{"korvella://localhost/404", "/404.html", "text/html"},
        ServeCase{"korvella://localhost/_not-found", "/_not-found.html", "text/html"},
        ServeCase{"korvella://localhost/guide", "/guide.html", "text/html"},
        ServeCase{"korvella://localhost/sub", "/sub/index.html", "text/html"},
        ServeCase{"korvella://localhost/sub/", "/sub/index.html", "text/html"},
        ServeCase{"korvella://localhost/favicon.ico?v=3", "/favicon.ico",
                  "image/vnd.microsoft.icon"},
        ServeCase{"korvella://localhost/assets/app.js#frag", "/assets/app.js", "text/javascript"},
        ServeCase{"korvella://localhost//assets//app.js", "/assets/app.js", "text/javascript"},
        ServeCase{"korvella://localhost/%61ssets%2Fstyle.css", "/assets/style.css", "text/css"},
        ServeCase{"korvella://localhost/two%20words.txt", "/two words.txt", "text/plain"},
        ServeCase{"korvella://localhost/two words.txt", "/two words.txt", "text/plain"},
        ServeCase{"korvella://localhost/manifest.json", "/manifest.json", "application/json"},
        // Nothing of that name: the page again, as HTML.
        ServeCase{"korvella://localhost/assets/missing.js", "/index.html", "text/html"},
        ServeCase{"korvella://localhost/%zz", "/index.html", "text/html"},
        ServeCase{"korvella://localhost/two%2", "/index.html", "text/html"}));

// Collects the shell's debug lines while alive.
class DebugLines {
 public:
  DebugLines() {
    // Catches debug messages of the "korvella" log domain and passes this object to the callback.
    id_ = g_log_set_handler(
        "korvella", G_LOG_LEVEL_DEBUG,
        [](const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
          static_cast<DebugLines*>(data)->lines.emplace_back(message);
        },
        this);
  }
  // Removed in the destructor so no later message reaches a destroyed object; each scope below
  // therefore sees only its own call's lines.
  ~DebugLines() { g_log_remove_handler("korvella", id_); }
  std::vector<std::string> lines;

 private:
  guint id_;
};

// A hit logs nothing. "/404" misses once and then finds "/404.html", giving one line. "/nowhere"
// misses three times: ".html", "/index.html", and finally the root page. The third line names the
// last miss and the root page.
TEST(ServeUriLog, OneDebugLinePerFallbackNamingPathAndNextCandidate) {
  const AssetProvider provider(korvella::desktop::TEST_PAGE);
  {
    DebugLines log;
    korvella::desktop::serve_app_uri(provider, "korvella://localhost/index.html");
    EXPECT_TRUE(log.lines.empty());
  }
  {
    DebugLines log;
    korvella::desktop::serve_app_uri(provider, "korvella://localhost/404");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("/404 "), std::string::npos) << log.lines[0];
    EXPECT_NE(log.lines[0].find("/404.html"), std::string::npos) << log.lines[0];
  }
  {
    DebugLines log;
    korvella::desktop::serve_app_uri(provider, "korvella://localhost/nowhere");
    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_NE(log.lines[2].find("/nowhere/index.html"), std::string::npos) << log.lines[2];
    EXPECT_NE(log.lines[2].find("trying /index.html"), std::string::npos) << log.lines[2];
  }
}

TEST(ServeUri, NothingWhenEvenTheStartPageIsMissing) {
  // A table with no entries, so even the root page fallback finds nothing.
  static const korvella::desktop::AssetTable empty{};
  EXPECT_FALSE(korvella::desktop::serve_app_uri(AssetProvider(empty), "korvella://localhost/"));
}

// The extension is matched without regard to case. A name with no extension, a dot only in a
// directory segment, or a name that is just ".js" gives application/octet-stream.
TEST(ContentType, FromTheFileName) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a.js", "text/javascript"},
      {"/a.mjs", "text/javascript"},
      {"/A.JS", "text/javascript"},
      {"/index.html", "text/html"},
      {"/s.css", "text/css"},
      {"/i.svg", "image/svg+xml"},
      {"/i.png", "image/png"},
      {"/favicon.ico", "image/vnd.microsoft.icon"},
      {"/d.json", "application/json"},
      {"/index.txt", "text/plain"},
      {"/f.woff2", "font/woff2"},
      {"/f.woff", "font/woff"},
      {"/x.bin", "application/octet-stream"},
      {"/js", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
      {"/.js", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases)
    EXPECT_EQ(korvella::desktop::content_type_for(path), type) << path;
}

// The page's policy, directive by directive: what a script in the page may
// load and run beyond the app's own assets.
TEST(AppPagePolicy, AllowsOnlyTheAppsScriptsAndWhatThePageLoads) {
  // Each ';'-separated part is read as a directive name followed by its sources; a name seen twice
  // fails.
  std::map<std::string, std::vector<std::string>> directives;
  std::istringstream policy(korvella::desktop::app_page_policy());
  for (std::string part; std::getline(policy, part, ';');) {
    std::istringstream words(part);
    std::string name;
    words >> name;
    // A part with no words, as between two adjacent ';', fails here.
    ASSERT_FALSE(name.empty()) << korvella::desktop::app_page_policy();
    ASSERT_FALSE(directives.contains(name)) << name << " twice";
    auto& sources = directives[name];
    for (std::string word; words >> word;) sources.push_back(word);
  }
  using Sources = std::vector<std::string>;
  // Compared as a whole: no directive may be missing or extra, and each one's sources must be in
  // exactly this order.
  const std::map<std::string, Sources> expected{
      {"default-src", {"'none'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'"}},
      {"style-src-attr", {"'unsafe-inline'"}},
      {"img-src", {"'self'", "data:", "https:"}},
      {"connect-src", {"http://127.0.0.1:18080"}},
      {"base-uri", {"'none'"}},
      {"form-action", {"'none'"}},
      {"frame-ancestors", {"'none'"}},
      {"object-src", {"'none'"}},
  };
  EXPECT_EQ(directives, expected);
}

}  // namespace
