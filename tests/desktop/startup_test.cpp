// Compiled-in configuration, the save dialog's arguments and the directories
// handed to the service.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "app_context.hpp"
#include "desktop_app.hpp"
#include "save_dialog.hpp"

namespace {

namespace fs = std::filesystem;

TEST(AppContext, CarriesTheCompiledInWindowIdentityAndIcon) {
  const korvella::AppContext context = korvella::build_app_context(
      korvella::AssetProvider(korvella::EMBEDDED_PAGE));
  ASSERT_EQ(context.config.windows.size(), 1u);
  const auto& window = context.config.windows[0];
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Korvella");
  EXPECT_EQ(window.start_page, "index.html");
  EXPECT_EQ(window.inner_size.width, 1200);
  EXPECT_EQ(window.inner_size.height, 800);
  EXPECT_EQ(window.min_inner_size.width, 900);
  EXPECT_EQ(window.min_inner_size.height, 640);
  EXPECT_TRUE(window.centred && window.resizable && window.decorated && window.visible);
  EXPECT_FALSE(window.private_browsing);
  EXPECT_EQ(context.config.identifier, "com.korvella.desktop");
  EXPECT_FALSE(context.config.content_security_policy);
  EXPECT_EQ(context.package.version, (korvella::SemanticVersion{1, 0, 0}));
  EXPECT_EQ(context.package.package_name, "korvella-desktop");

  // One decoded RGBA image per rendered size, square.
  std::vector<int> sizes;
  for (const auto& icon : context.window_icons) {
    EXPECT_EQ(icon.width, icon.height);
    EXPECT_EQ(icon.pixels.size(), static_cast<std::size_t>(icon.width * icon.height * 4));
    sizes.push_back(icon.width);
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));
}

TEST(SemanticVersion, StrictForm) {
  EXPECT_EQ(korvella::parse_semantic_version("1.0.0"), (korvella::SemanticVersion{1, 0, 0}));
  EXPECT_EQ(korvella::parse_semantic_version("10.20.3"), (korvella::SemanticVersion{10, 20, 3}));
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.x", "-1.0.0", "1.0.0-rc1", "1..0"}) {
    EXPECT_THROW(korvella::parse_semantic_version(bad), std::invalid_argument) << bad;
  }
}

TEST(SaveDialogOptions, ReadsThePagesArguments) {
  const auto options = korvella::parse_save_options(nlohmann::json::parse(
      R"({"options":{"defaultPath":"converted.mp3","filters":[{"name":"File","extensions":["mp3"]}]}})"));
  EXPECT_EQ(options.default_path, "converted.mp3");
  EXPECT_FALSE(options.title);
  ASSERT_EQ(options.filters.size(), 1u);
  EXPECT_EQ(options.filters[0].name, "File");
  EXPECT_EQ(options.filters[0].extensions, std::vector<std::string>{"mp3"});

  const auto none = korvella::parse_save_options(nlohmann::json::object());
  EXPECT_TRUE(none.default_path.empty());
  EXPECT_TRUE(none.filters.empty());
}

TEST(SaveDialogOptions, WrongTypesAreRefused) {
  for (const char* args : {R"({"options":3})", R"({"options":{"defaultPath":7}})",
                           R"({"options":{"filters":{}}})", R"({"options":{"filters":[1]}})",
                           R"({"options":{"filters":[{"name":"File"}]}})",
                           R"({"options":{"filters":[{"name":"File","extensions":[1]}]}})"}) {
    EXPECT_THROW(korvella::parse_save_options(nlohmann::json::parse(args)), std::invalid_argument)
        << args;
  }
}

TEST(ServiceDirectories, ResourceDirIsTheExecutablesFolderElseTheCurrentDirectory) {
  EXPECT_EQ(korvella::resolve_res_dir(korvella::PathResolver(fs::path("/opt/korvella/korvella"))),
            fs::path("/opt/korvella"));
  EXPECT_EQ(korvella::resolve_res_dir(korvella::PathResolver(std::nullopt)), fs::current_path());

  const auto exe = korvella::current_executable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(korvella::resolve_res_dir(korvella::PathResolver(exe)), exe->parent_path());
  EXPECT_EQ(korvella::resolve_exe_dir(), exe->parent_path());
}

}  // namespace
