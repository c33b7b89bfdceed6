// The window icon the program starts with, the save dialog's arguments and
// the directories handed to the service. What the window does with its
// settings (title, size, minimum size, centring, icons, lasting storage) the
// desktop tests check on a display.
#include <gtest/gtest.h>

#include <filesystem>

#include "app_context.hpp"
#include "desktop_app.hpp"
#include "save_dialog.hpp"

namespace {

namespace fs = std::filesystem;
namespace desktop = korvella::desktop;

// Each window icon must be square, hold exactly width*height*4 bytes (16 px gives 1024, with no
// row padding) and have at least one opaque pixel; the sizes come in the order 16, 24, 32, 48, 64,
// 256.
TEST(AppContext, CarriesTheWindowIconDecodedAtEachRenderedSize) {
  const auto context = desktop::build_app_context(desktop::AssetProvider(desktop::EMBEDDED_PAGE));
  // One RGBA image per rendered size, square, rows packed, not blank.
  std::vector<int> sizes;
  for (const auto& icon : context.window_icons) {
    EXPECT_EQ(icon.width, icon.height);
    EXPECT_EQ(icon.pixels.size(), static_cast<std::size_t>(icon.width * icon.height * 4));
    bool opaque = false;
    // Alpha is every fourth byte from index 3 in RGBA order; the loop stops at the first opaque
    // pixel.
    for (std::size_t alpha = 3; alpha < icon.pixels.size() && !opaque; alpha += 4)
      opaque = icon.pixels[alpha] == 0xff;
    EXPECT_TRUE(opaque) << icon.width << " px: no opaque pixel";
    sizes.push_back(icon.width);
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));
}

// Arguments are read from "options". A missing title stays unset. A top level without options (an
// empty object or an array), a null options or a null member all give the defaults instead of an
// error.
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

// Each wrong type fails with a message naming the member; a filter without extensions fails as a
// wrong type as well.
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

// A known executable folder is the resource dir as given; with nullopt the current directory is
// used.
TEST(ServiceDirectories, ResourceDirIsTheExecutablesFolderElseTheCurrentDirectory) {
  EXPECT_EQ(desktop::resolve_res_dir(desktop::PathResolver(fs::path("/opt/korvella"))),
            fs::path("/opt/korvella"));
  EXPECT_EQ(desktop::resolve_res_dir(desktop::PathResolver(std::nullopt)), fs::current_path());

  // As the host resolves them, from any current directory: the folder of this
  // program, whose path the system reports.
  const auto exe = fs::canonical("/proc/self/exe");
  const fs::path cwd = fs::current_path();
  // Moving to / shows the default resolver and resolve_exe_dir ignore the current directory;
  // EXPECT does not return early, so the old directory is always restored.
  fs::current_path("/");
  EXPECT_EQ(desktop::resolve_res_dir(desktop::PathResolver()), exe.parent_path());
  EXPECT_EQ(desktop::resolve_exe_dir(), exe.parent_path());
  fs::current_path(cwd);
}

}  // namespace
