// Where the save dialog opens for a proposed bare name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "save_dialog.hpp"

namespace fs = std::filesystem;
using korvella::desktop::SaveDialogOptions;
using korvella::desktop::SaveFolders;

namespace {

class StartFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes from sharing one tree.
    root = fs::temp_directory_path() / ("korvella-save-folder-" + std::to_string(::getpid()));
    // Clears what an earlier, interrupted run left behind.
    fs::remove_all(root);
    for (const char* dir : {"Music", "Videos", "Downloads", "home", "last"})
      fs::create_directories(root / dir);
    // The first two members are last_used and music, which the tests below clear.
    folders = {root / "last", root / "Music", root / "Videos", root / "Downloads", root / "home"};
  }
  void TearDown() override { fs::remove_all(root); }

  // The extension is what follows the last dot. With no dot, rfind gives npos and npos + 1 wraps
  // to 0, so the whole name is used. The filter is named "File" and lists that extension only.
  static SaveDialogOptions proposal(const std::string& name) {
    const std::string extension = name.substr(name.rfind('.') + 1);
    return {std::nullopt, name, {{"File", {extension}}}};
  }

  fs::path root;
  SaveFolders folders;
};

TEST_F(StartFolder, LastUsedFolderComesFirstForEveryKind) {
  // A last-used folder overrides the kind, whether audio or video.
  EXPECT_EQ(start_folder(proposal("converted.mp3"), folders), root / "last");
  EXPECT_EQ(start_folder(proposal("youtube-video.mp4"), folders), root / "last");
}

TEST_F(StartFolder, BeforeTheFirstSaveTheKindDecidesThenDownloadsThenHome) {
  folders.last_used.clear();
  struct Case {
    const char* name;
    const char* removed;  // folders taken away before the call, comma-free list
    const char* expected;
  };
  // removed lists folders separated by spaces; an empty expected means no folder is left at all,
  // so the result is an empty path.
  const Case cases[] = {
      {"converted.mp3", "", "Music"},
      {"youtube-audio.flac", "", "Music"},
      {"youtube-video.mp4", "", "Videos"},
      {"youtube-video.MP4", "", "Videos"},
      {"converted.mp3", "Music", "Downloads"},
      {"youtube-video.mp4", "Videos", "Downloads"},
      {"converted.ogg", "Music Downloads", "home"},
      {"converted.ogg", "Music Downloads home", ""},
  };
  for (const Case& c : cases) {
    // Rebuilds the tree and resets folders, bringing back folders the previous case removed.
    SetUp();
    folders.last_used.clear();
    std::string removed = c.removed;
    for (std::size_t at = 0; at < removed.size();) {
      // At the last word, find gives npos and min clamps it to the end: "Music Downloads" removes
      // "Music", then "Downloads".
      const std::size_t end = std::min(removed.find(' ', at), removed.size());
      fs::remove_all(root / removed.substr(at, end - at));
      at = end + 1;
    }
    const fs::path expected = *c.expected ? root / c.expected : fs::path();
    EXPECT_EQ(start_folder(proposal(c.name), folders), expected)
        << c.name << " without " << c.removed;
  }
}

TEST_F(StartFolder, MissingOrUnsetFoldersAreSkipped) {
  fs::remove_all(root / "last");
  // A missing last-used folder is passed over for the kind's folder.
  EXPECT_EQ(start_folder(proposal("converted.wav"), folders), root / "Music");
  folders.music.clear();
  EXPECT_EQ(start_folder(proposal("converted.wav"), folders), root / "Downloads");
  // A plain file where a folder should be is no folder.
  fs::remove_all(root / "Downloads");
  {
    // Downloads now exists as a plain file, so the folder exists test fails and home is chosen.
    std::FILE* f = std::fopen((root / "Downloads").c_str(), "w");
    std::fclose(f);
  }
  EXPECT_EQ(start_folder(proposal("converted.wav"), folders), root / "home");
}

TEST_F(StartFolder, TheKindComesFromTheFilterWhenTheNameHasNoExtension) {
  folders.last_used.clear();
  // "clip" has no extension, so the filter's "mp4" makes it a video. With neither a name nor a
  // filter, the result is Music, the same as for an audio name.
  EXPECT_EQ(start_folder({std::nullopt, "clip", {{"File", {"mp4"}}}}, folders), root / "Videos");
  EXPECT_EQ(start_folder({std::nullopt, "", {}}, folders), root / "Music");
}

}  // namespace
