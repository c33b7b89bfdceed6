// move_file: rename within a file system, copy-and-replace across them.
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "registry/file_move.hpp"
#include "registry/private_tmpdir.hpp"
#include "registry/test_files.hpp"

#ifndef TMPFS_MAGIC
// Only compared with statfs's f_type to tell whether /dev/shm is a tmpfs.
#define TMPFS_MAGIC 0x01021994
#endif

namespace korvella::registry {
namespace {

namespace fs = std::filesystem;
using namespace test;

// A fixed seed gives the same bytes on each run, so a failure repeats; each generator output is
// narrowed to a char.
std::string random_bytes(std::size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Fixture with a per-test directory holding a destination folder "to" and a source of mode 0640,
// which the copy fallback must carry over.
class MoveFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = test_tmpdir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir / "to");
    source = dir / "source.mp3";
    write_file(source, "new contents");
    ::chmod(source.c_str(), 0640);
  }
  fs::path dir, source;
};

// Within one file system a rename replaces an existing destination.
TEST_F(MoveFileTest, ARenameReplacesAnExistingFile) {
  const fs::path dest = dir / "to" / "song.mp3";
  write_file(dest, "old");
  EXPECT_EQ(move_file(source, dest).error(), std::error_code());
  EXPECT_EQ(read_file(dest), "new contents");
  EXPECT_FALSE(fs::exists(source));
}

// A missing source comes back as ENOENT in the system category, and the destination keeps its old
// bytes.
TEST_F(MoveFileTest, OtherRenameErrorsAreReturnedAsSystemErrors) {
  const fs::path dest = dir / "to" / "song.mp3";
  write_file(dest, "old");
  const std::error_code ec = move_file(dir / "missing", dest).error();
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_EQ(ec.category(), std::system_category());
  EXPECT_EQ(read_file(dest), "old");
}

// Calls the copy path directly; (3 << 20) + 17 = 3145745 bytes is an uneven size that must arrive
// whole, with mode 0640 kept and no temporary file left in "to".
TEST_F(MoveFileTest, TheCopyFallbackReplacesTheDestinationAndRemovesTheSource) {
  const fs::path dest = dir / "to" / "song.mp3";
  write_file(dest, "old");
  const std::string big = random_bytes((3 << 20) + 17);
  write_file(source, big);
  EXPECT_EQ(move_across_devices(source, dest).error(), std::error_code());
  EXPECT_EQ(read_file(dest), big);
  EXPECT_EQ(mode_of(dest), 0640u);
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(names_in(dir / "to"), std::vector<std::string>{"song.mp3"});
}

// Each case fails, and afterwards the old destination, the directory, the source and no other name
// are left in place.
TEST_F(MoveFileTest, AFailedCopyLeavesTheDestinationAndNoTemporaryFile) {
  struct Case {
    const char* what;
    fs::path source;
    fs::path dest;
  };
  fs::create_directories(dir / "a-directory");
  fs::create_directories(dir / "to" / "existing-dir");
  const Case cases[] = {
      // Reading a directory fails after the temporary file exists.
      {"unreadable source", dir / "a-directory", dir / "to" / "song.mp3"},
      {"missing destination directory", source, dir / "to" / "nope" / "song.mp3"},
      {"destination is a directory", source, dir / "to" / "existing-dir"},
  };
  write_file(dir / "to" / "song.mp3", "old");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(move_across_devices(c.source, c.dest));
    EXPECT_EQ(read_file(dir / "to" / "song.mp3"), "old");
    EXPECT_TRUE(fs::is_directory(dir / "to" / "existing-dir"));
    auto names = names_in(dir / "to");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"existing-dir", "song.mp3"}));
    EXPECT_TRUE(fs::exists(c.source));
  }
}

// The copy succeeds but unlinking the /proc source fails: the error returned is that failure, not
// EXDEV, and the destination holds the full copy.
TEST_F(MoveFileTest, AcrossFileSystemsAFailedRemovalOfTheSourceFailsWithACompleteCopy) {
  // A /proc file lives on another file system and cannot be unlinked, even by root.
  const fs::path proc_file = "/proc/self/cmdline";
  const std::string expected = read_file(proc_file);
  ASSERT_FALSE(expected.empty());
  const fs::path dest = dir / "to" / "cmdline";
  write_file(dest, "old");
  const std::error_code ec = move_file(proc_file, dest).error();
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, std::errc::cross_device_link);
  EXPECT_EQ(read_file(dest), expected);
  EXPECT_EQ(names_in(dir / "to"), std::vector<std::string>{"cmdline"});
}

TEST_F(MoveFileTest, ARealSecondFileSystemIsReachedByCopy) {
  struct statfs fs_info {};
  struct stat here {
  }, there{};
  // Skips unless /dev/shm is a tmpfs on a device other than the test directory's, so move_file
  // must really cross file systems.
  if (::statfs("/dev/shm", &fs_info) != 0 || fs_info.f_type != TMPFS_MAGIC)
    GTEST_SKIP() << "/dev/shm is not a tmpfs here";
  if (::stat("/dev/shm", &there) != 0 || ::stat(dir.c_str(), &here) != 0 ||
      here.st_dev == there.st_dev)
    GTEST_SKIP() << "/dev/shm is on the same file system as TMPDIR";
  std::string shm = "/dev/shm/korvella-test-XXXXXX";
  // mkdtemp fills in the XXXXXX of shm's own buffer, so shm then names the new directory.
  ASSERT_NE(::mkdtemp(shm.data()), nullptr);
  const fs::path dest = fs::path(shm) / "song.mp3";
  write_file(dest, "old");
  // (1 << 20) * 2 + 5 = 2097157 bytes, copied across file systems and checked byte for byte.
  const std::string big = random_bytes((1 << 20) * 2 + 5);
  write_file(source, big);
  const std::error_code ec = move_file(source, dest).error();
  EXPECT_EQ(ec, std::error_code()) << ec.message();
  EXPECT_EQ(read_file(dest), big);
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(names_in(shm), std::vector<std::string>{"song.mp3"});
  fs::remove_all(shm);
}

}  // namespace
}  // namespace korvella::registry
