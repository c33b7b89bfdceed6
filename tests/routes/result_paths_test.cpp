// Path rules of /download and /save.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "routes/result_paths.hpp"

namespace korvella::routes {
namespace {

using Opt = std::optional<std::string>;

// Copies the string_view results into owned strings so they compare directly with the expected Opt
// values; no result stays nullopt.
Opt opt(std::optional<std::string_view> v) { return v ? Opt(std::string(*v)) : std::nullopt; }

TEST(ResultPaths, LastComponentAndParent) {
  struct Case {
    std::string path;
    Opt last;
    std::string parent;
  };
  // Trailing slashes and "." parts are skipped before the last name is taken. An empty path, ".",
  // "/" and a path ending in ".." give no name. Yet "a/.." still has parent "a", and a root-level
  // name has parent "/".
  const Case cases[] = {
      {"song", "song", ""},         {"dir/song.mp3", "song.mp3", "dir"},
      {"/abs/dir/", "dir", "/abs"}, {"/abs/dir//", "dir", "/abs"},
      {"dir/.", "dir", ""},         {"dir/./.", "dir", ""},
      {"./song", "song", "."},      {"/song", "song", "/"},
      {"a//b", "b", "a"},           {"", std::nullopt, ""},
      {".", std::nullopt, ""},      {"/", std::nullopt, ""},
      {"a/..", std::nullopt, "a"},  {"..", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(opt(last_component(c.path)), c.last) << '"' << c.path << '"';
    EXPECT_EQ(std::string(parent_of(c.path)), c.parent) << '"' << c.path << '"';
  }
}

TEST(ResultPaths, Extension) {
  struct Case {
    std::string name;
    Opt ext;
  };
  // A trailing dot gives an empty extension. A dot that only leads the name, as in ".hidden", or a
  // bare "..", gives none. "..x" and ".x.y" still yield the text after their last dot.
  const Case cases[] = {
      {"song.mp3", "mp3"},    {"a.b.c", "c"},       {"song.", ""}, {".hidden", std::nullopt},
      {"song", std::nullopt}, {"..", std::nullopt}, {".x.y", "y"}, {"..x", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(opt(extension_of(c.name)), c.ext) << c.name;
}

TEST(ResultPaths, SaveDestination) {
  struct Case {
    std::string requested, staged, expected;
  };
  // The staged extension is added only when the requested name has none; "song." counts as having
  // one. A path without a last name gets "download" plus that extension. An invalid byte becomes
  // the UTF-8 replacement character.
  const Case cases[] = {
      {"/m/song", "/s/x/converted.mp3", "/m/song.mp3"},
      {"/m/song.wav", "/s/x/converted.mp3", "/m/song.wav"},
      {"/m/song.", "/s/x/converted.mp3", "/m/song."},
      {"/m/Music/", "/s/x/converted.mp3", "/m/Music.mp3"},
      {"/m/Music/.", "/s/x/converted.mp3", "/m/Music.mp3"},
      {"", "/s/x/converted.mp3", "download.mp3"},
      {"/", "/s/x/converted.mp3", "/download.mp3"},
      {"a/..", "/s/x/converted.mp3", "a/../download.mp3"},
      {"a/../", "/s/x/converted.mp3", "a/../download.mp3"},
      {"/m/song", "/s/x/noext", "/m/song"},
      {"", "/s/x/.hidden", ""},
      {"/m/song", "/s/x/bad.\xff", "/m/song.\xef\xbf\xbd"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(save_destination(c.requested, c.staged), c.expected)
        << c.requested << " + " << c.staged;
}

TEST(ResultPaths, AttachmentName) {
  struct Case {
    std::string staged, name;
  };
  // Quotes pass through and an invalid byte becomes the replacement character. Any control
  // character, newline or DEL, makes the whole name "download".
  const Case cases[] = {
      {"/s/x/converted.mp3", "converted.mp3"},
      {"/s/x/q\"uote.mp3", "q\"uote.mp3"},
      {"/s/x/\xff.mp3", "\xef\xbf\xbd.mp3"},
      {"/s/x/new\nline.mp3", "download"},
      {"/s/x/del\x7f", "download"},
      {"/", "download"},
  };
  for (const Case& c : cases) EXPECT_EQ(attachment_name(c.staged), c.name) << c.staged;
}

}  // namespace
}  // namespace korvella::routes
