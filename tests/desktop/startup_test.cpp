// The context the program starts with, the save dialog's arguments and the
// directories handed to the service. What the window does with its settings
// (title, size, minimum size, centring, icons, lasting storage) the desktop
// tests check on a display.
#include <gtest/gtest.h>

#include <filesystem>

#include "app_context.hpp"
#include "desktop_app.hpp"
#include "platform/current_executable.hpp"
#include "save_dialog.hpp"

namespace {

namespace fs = std::filesystem;
namespace desktop = korvella::desktop;

TEST(AppContext, OneWindowAndTheDecodedWindowIcon) {
  const auto context = desktop::build_app_context(desktop::AssetProvider(desktop::EMBEDDED_PAGE));
  ASSERT_TRUE(context) << context.error();
  ASSERT_EQ(context->config.windows.size(), 1u);
  const auto& window = context->config.windows[0];
  EXPECT_EQ(window.start_page, "index.html");
  EXPECT_TRUE(window.decorated);
  EXPECT_EQ(context->config.identifier, "com.korvella.desktop");
  EXPECT_FALSE(context->config.content_security_policy);
  EXPECT_EQ(context->package.version, (desktop::SemanticVersion{1, 0, 0}));
  EXPECT_EQ(context->package.package_name, "korvella-desktop");

  // One decoded RGBA image per rendered size, square, rows packed.
  std::vector<int> sizes;
  for (const auto& icon : context->window_icons) {
    EXPECT_EQ(icon.width, icon.height);
    EXPECT_EQ(icon.pixels.size(), static_cast<std::size_t>(icon.width * icon.height * 4));
    sizes.push_back(icon.width);
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));
}

TEST(SemanticVersion, StrictForm) {
  EXPECT_EQ(*desktop::parse_semantic_version("1.0.0"), (desktop::SemanticVersion{1, 0, 0}));
  EXPECT_EQ(*desktop::parse_semantic_version("10.20.3"), (desktop::SemanticVersion{10, 20, 3}));
  // The failure names the whole text, or the first part that is no number.
  const std::pair<const char*, const char*> bad[] = {
      {"", "not a semantic version: "},
      {"1", "not a semantic version: 1"},
      {"1.0", "not a semantic version: 1.0"},
      {"1.0.0.0", "not a semantic version part: 0.0"},
      {"01.0.0", "not a semantic version part: 01"},
      {"1.0.x", "not a semantic version part: x"},
      {"-1.0.0", "not a semantic version part: -1"},
      {"1.0.0-rc1", "not a semantic version part: 0-rc1"},
      {"1..0", "not a semantic version part: "},
      {"1.02.x", "not a semantic version part: 02"},
  };
  for (const auto& [text, failure] : bad) {
    const auto version = desktop::parse_semantic_version(text);
    ASSERT_FALSE(version) << text;
    EXPECT_EQ(version.error(), failure) << text;
  }
}

TEST(SaveDialogOptions, ReadsThePagesArguments) {
  const auto options = desktop::parse_save_options(nlohmann::json::parse(
      R"({"options":{"defaultPath":"converted.mp3","filters":[{"name":"File","extensions":["mp3"]}]}})"));
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->default_path, "converted.mp3");
  EXPECT_FALSE(options->title);
  ASSERT_EQ(options->filters.size(), 1u);
  EXPECT_EQ(options->filters[0].name, "File");
  EXPECT_EQ(options->filters[0].extensions, std::vector<std::string>{"mp3"});

  const auto titled = desktop::parse_save_options(
      nlohmann::json::parse(R"({"options":{"title":"Save the result"}})"));
  ASSERT_TRUE(titled) << titled.error();
  EXPECT_EQ(titled->title, "Save the result");

  for (const char* args :
       {"{}", "[]", R"({"options":null})", R"({"options":{"defaultPath":null}})"}) {
    const auto none = desktop::parse_save_options(nlohmann::json::parse(args));
    ASSERT_TRUE(none) << args << ": " << none.error();
    EXPECT_FALSE(none->title) << args;
    EXPECT_TRUE(none->default_path.empty()) << args;
    EXPECT_TRUE(none->filters.empty()) << args;
  }
}

TEST(SaveDialogOptions, WrongTypesAreRefusedNamingTheMember) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"options":3})", "options must be an object"},
      {R"({"options":{"title":5}})", "options.title must be text"},
      {R"({"options":{"defaultPath":7}})", "options.defaultPath must be text"},
      {R"({"options":{"filters":{}}})", "options.filters must be a list"},
      {R"({"options":{"filters":[1]}})", "each filter must be an object"},
      {R"({"options":{"filters":[{"name":3,"extensions":[]}]}})", "filter.name must be text"},
      {R"({"options":{"filters":[{"name":"File"}]}})", "filter.extensions must be a list"},
      {R"({"options":{"filters":[{"name":"File","extensions":[1]}]}})",
       "each extension must be text"},
  };
  for (const auto& [args, failure] : cases) {
    const auto options = desktop::parse_save_options(nlohmann::json::parse(args));
    ASSERT_FALSE(options) << args;
    EXPECT_EQ(options.error(), failure) << args;
  }
}

TEST(ServiceDirectories, ResourceDirIsTheExecutablesFolderElseTheCurrentDirectory) {
  EXPECT_EQ(desktop::resolve_res_dir(desktop::PathResolver(fs::path("/opt/korvella/korvella"))),
            fs::path("/opt/korvella"));
  EXPECT_EQ(desktop::resolve_res_dir(desktop::PathResolver(std::nullopt)), fs::current_path());

  const auto exe = korvella::platform::current_executable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(desktop::resolve_res_dir(desktop::PathResolver(exe)), exe->parent_path());
  EXPECT_EQ(desktop::resolve_exe_dir(), exe->parent_path());
}

}  // namespace
