// Staged results: staging, lookup, taking, expiry and the staging root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <iostream>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "registry/download_registry.hpp"
#include "registry/private_tmpdir.hpp"
#include "registry/process_faults.hpp"
#include "registry/temp_files.hpp"
#include "registry/test_files.hpp"

namespace korvella::registry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test;
using Clock = std::chrono::steady_clock;

// Fixture giving each test its own work directory with a job folder for outputs, a staging root
// path, and a registry whose clock and root are read through callbacks so a test can move time or
// the root.
class DownloadRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Naming the directory after the running test keeps tests in one process from sharing outputs
    // or staging roots.
    work = test_tmpdir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(work / "job");
    // Only a path: SetUp never creates it, so the registry's own creation of the root is what the
    // tests see.
    root = work / "staging";
  }
  // Writes an output into the job folder as a tool would leave it and returns its path for
  // staging.
  fs::path make_result(const std::string& name, const std::string& bytes = "result bytes") {
    const fs::path p = work / "job" / name;
    write_file(p, bytes);
    return p;
  }

  fs::path work, root;
  // Held through a shared_ptr so the clock lambda's copy of the pointer sees every later `*now +=`
  // step a test makes.
  std::shared_ptr<Clock::time_point> now =
      std::make_shared<Clock::time_point>(Clock::time_point{} + 1000h);
  // Declared after now and root, so both are initialised when these lambdas capture them; the root
  // lambda reads the member on each call.
  DownloadRegistry downloads{[n = now] { return *n; }, [this] { return root; }};
};

// The source is moved, not copied; the result directory sits directly below the root, its name
// differs from the id so the id cannot be read off the path, and root and result directory are
// both 0700.
TEST_F(DownloadRegistryTest, StagingMovesTheFileIntoAPrivateResultDirectory) {
  const fs::path source = make_result("converted.mp3", "ID3 bytes");
  const auto id = downloads.stage_download(source, "converted.mp3");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 36u);
  EXPECT_FALSE(fs::exists(source));
  const auto path = downloads.get_download(*id);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "converted.mp3");
  EXPECT_EQ(path->parent_path().parent_path(), root);
  EXPECT_NE(path->parent_path().filename(), *id);
  EXPECT_EQ(read_file(*path), "ID3 bytes");
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(path->parent_path()), 0700u);
}

// Staging the same name twice must give distinct ids and distinct result directories, so the
// second file never overwrites the first.
TEST_F(DownloadRegistryTest, TwoResultsOfTheSameNameStayApart) {
  const auto a = downloads.stage_download(make_result("out.mp3", "a"), "out.mp3");
  const auto b = downloads.stage_download(make_result("out.mp3", "b"), "out.mp3");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  const auto pa = downloads.get_download(*a), pb = downloads.get_download(*b);
  EXPECT_NE(pa->parent_path(), pb->parent_path());
  EXPECT_EQ(read_file(*pa), "a");
  EXPECT_EQ(read_file(*pb), "b");
}

// get_download may be repeated with the same answer; take_download ends the entry, so later gets
// and takes find nothing, yet the file stays on disk.
TEST_F(DownloadRegistryTest, GetKeepsTheEntryTakeEndsItAndLeavesTheFile) {
  const auto id = downloads.stage_download(make_result("x.wav"), "x.wav");
  const auto first = downloads.get_download(*id);
  EXPECT_EQ(downloads.get_download(*id), first);
  const auto taken = downloads.take_download(*id);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->path, first);
  EXPECT_FALSE(downloads.get_download(*id));
  EXPECT_FALSE(downloads.take_download(*id));
  EXPECT_TRUE(fs::exists(*first));
}

// Nobody can reach an expired result again: its file and result directory
// go with the entry. A taken result is the taker's, and stays.
TEST_F(DownloadRegistryTest, EntriesExpireExactlyAtTheirLifetimeAndTakeTheirFiles) {
  const auto kept = downloads.stage_download(make_result("a.mp3"), "a.mp3");
  const auto other = downloads.stage_download(make_result("b.mp3"), "b.mp3");
  const auto taken = downloads.stage_download(make_result("c.mp3"), "c.mp3");
  const fs::path file = *downloads.get_download(*kept);
  const fs::path other_file = *downloads.get_download(*other);
  const fs::path taken_file = downloads.take_download(*taken).value().path;
  *now += 1800s - 1ns;
  EXPECT_TRUE(downloads.get_download(*kept));
  EXPECT_TRUE(fs::exists(file));
  *now += 1ns;
  EXPECT_FALSE(downloads.get_download(*kept));
  // The other entry, never looked up since staging, has expired as well; after these two calls
  // both files and their result directories are gone.
  EXPECT_FALSE(downloads.take_download(*other));
  for (const fs::path& gone : {file, other_file}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_FALSE(fs::exists(gone.parent_path())) << gone;
  }
  EXPECT_TRUE(fs::exists(taken_file));
  // Only the taken result's directory is left under the root.
  EXPECT_EQ(names_in(root).size(), 1u);  // the taken result's directory
}

// A taken entry put back is the same result with the same lifetime.
TEST_F(DownloadRegistryTest, ATakenEntryPutBackKeepsItsPathAndLifetime) {
  // Taken at 900 s and put back, the entry keeps its staging time: another 900 s brings it to 1800
  // s, so it expires and its file goes.
  const auto id = downloads.stage_download(make_result("a.mp3"), "a.mp3");
  *now += 900s;
  auto entry = downloads.take_download(*id);
  ASSERT_TRUE(entry);
  const fs::path path = entry->path;
  EXPECT_FALSE(downloads.get_download(*id));
  downloads.put_back_download(*id, std::move(*entry));
  EXPECT_EQ(downloads.get_download(*id), path);
  *now += 900s;
  EXPECT_FALSE(downloads.get_download(*id));
  EXPECT_FALSE(fs::exists(path));
}

// Repeated 200 times, because a lost race may show only now and then.
TEST_F(DownloadRegistryTest, ConcurrentTakesHandThePathToExactlyOne) {
  for (int round = 0; round < 200; ++round) {
    const auto id = downloads.stage_download(make_result("r.mp3"), "r.mp3");
    ASSERT_TRUE(id);
    // The latch releases both threads only once both have arrived, so the two takes overlap as
    // closely as possible.
    std::latch start(2);
    std::optional<StagedDownload> got[2];
    std::thread t0([&] {
      start.arrive_and_wait();
      got[0] = downloads.take_download(*id);
    });
    std::thread t1([&] {
      start.arrive_and_wait();
      got[1] = downloads.take_download(*id);
    });
    t0.join();
    t1.join();
    // The sum of the two bools is 1 only when exactly one take got the entry.
    ASSERT_EQ(got[0].has_value() + got[1].has_value(), 1) << "round " << round;
  }
}

// Another user can make the root's name first in a shared /tmp: a private
// directory of our own with a unique name beside it stands in, and nothing
// goes through or into what holds the name.
TEST_F(DownloadRegistryTest, AStagingRootThatIsNotOurOwnDirectoryGivesWayToOneOfOurOwn) {
  // Never staged into: a link case pointing here must leave it empty.
  const fs::path elsewhere = work / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* what;
    // Each case puts something at the root's name that is not a directory of ours before staging.
    std::function<bool()> make;  // false: cannot be set up here
  };
  const Case cases[] = {
      {"a plain file",
       [&] {
         write_file(root, "x");
         return true;
       }},
      {"a link to a directory of ours",
       [&] {
         fs::create_directory_symlink(elsewhere, root);
         return true;
       }},
      {"a dangling link",
       [&] {
         fs::create_directory_symlink(work / "not-yet", root);
         return true;
       }},
      {"a directory of another user",
       [&] {
         fs::create_directory(root);
         // chown to another owner succeeds only with privileges; false makes this case skip.
         return ::chown(root.c_str(), 65534, 65534) == 0;
       }},
  };
  std::set<fs::path> stand_ins;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's thing; remove_all removes a link itself, not its target.
    fs::remove_all(root);
    if (!c.make()) {
      std::cout << "skipped case " << c.what << ": chown needs privileges\n";
      continue;
    }
    // Recorded so that afterwards the thing holding the name can be shown untouched by staging.
    const auto type_before = fs::symlink_status(root).type();
    // The bytes are the case's name, so the staged file shows which case it came from.
    const fs::path source = make_result("song.mp3", c.what);
    const auto id = downloads.stage_download(source, "song.mp3");
    ASSERT_TRUE(id);
    EXPECT_FALSE(fs::exists(source));
    const fs::path staged = downloads.get_download(*id).value();
    EXPECT_EQ(read_file(staged), c.what);
    const fs::path stand_in = staged.parent_path().parent_path();
    EXPECT_EQ(stand_in.parent_path(), root.parent_path());
    EXPECT_TRUE(stand_in.filename().string().starts_with(root.filename().string() + "-"))
        << stand_in;
    struct stat st {};
    ASSERT_EQ(::lstat(stand_in.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(mode_of(stand_in), 0700u);
    stand_ins.insert(stand_in);
    EXPECT_TRUE(names_in(elsewhere).empty());
    EXPECT_EQ(fs::symlink_status(root).type(), type_before);
  }
  EXPECT_EQ(stand_ins.size(), 1u) << "one stand-in serves the whole run";
  // Our own directory is used again once it is there.
  fs::remove_all(root);
  ASSERT_EQ(create_private_directory(root).error(), std::error_code());
  const auto id = downloads.stage_download(make_result("song.mp3"), "song.mp3");
  ASSERT_TRUE(id);
  EXPECT_EQ(downloads.get_download(*id)->parent_path().parent_path(), root);
}

// A rename into a missing directory fails: no id comes back, and the source is removed all the
// same.
TEST_F(DownloadRegistryTest, AFailedMoveRemovesTheSourceAndGivesNothing) {
  // The name points into a directory that does not exist: the rename fails.
  const fs::path source = make_result("x.mp3");
  EXPECT_FALSE(downloads.stage_download(source, "no-such-dir/x.mp3"));
  EXPECT_FALSE(fs::exists(source));
}

// A tool may leave a link or a folder where its output should be, or give a
// file of the user's a second name there: nothing is staged, and that file
// outside the job's folder stays as it was, bytes and mode.
TEST_F(DownloadRegistryTest, OnlyARegularFileIsStagedAndALinkIsNeverFollowed) {
  const fs::path outside = work / "users-file.txt";
  write_file(outside, "the user's own bytes");
  // Mode 0644, checked after each attempt to show no staging step changed it.
  fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
  const fs::path link = work / "job" / "link.mp3";
  fs::create_symlink(outside, link);
  const fs::path folder = work / "job" / "folder.mp3";
  fs::create_directory(folder);
  const fs::path second_name = work / "job" / "hard-link.mp3";
  fs::create_hard_link(outside, second_name);
  const fs::path fifo = work / "job" / "fifo.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& output : {link, folder, second_name, fifo}) {
    SCOPED_TRACE(output.filename().string());
    // Each of link, folder, hard link and fifo is refused.
    EXPECT_FALSE(downloads.stage_download(output, "converted.mp3"));
    EXPECT_EQ(read_file(outside), "the user's own bytes");
    EXPECT_EQ(mode_of(outside), 0644u);
    std::error_code ec;
    // The error_code form lets a root that was never created end the loop without throwing.
    for (const auto& dir : fs::directory_iterator(root, ec))
      EXPECT_TRUE(fs::is_empty(dir.path())) << dir.path() << " holds a staged result";
  }
  // symlink_status checks each name itself, so a leftover link whose target exists is still
  // caught; these three names are removed by the refused staging.
  for (const fs::path& output : {link, second_name, fifo})
    EXPECT_FALSE(fs::exists(fs::symlink_status(output))) << output;
  // A count of 1 shows the second name was unlinked and the user's file kept.
  EXPECT_EQ(fs::hard_link_count(outside), 1u);
}

// An output its owner may not read (0200) is staged all the same: setting
// the mode needs no read permission. Root reads any file, so the child
// gives that up first.
TEST_F(DownloadRegistryTest, AnOutputItsOwnerMayNotReadIsStaged) {
  // Mode 0200: the owner may write but not read.
  const fs::path source = make_result("write-only.mp3", "ID3 bytes");
  fs::permissions(source, fs::perms::owner_write);
  // In a child, because the capability drop lasts for the rest of the process.
  run_in_child([&] {
    ASSERT_TRUE(drop_read_override());
    // Proves the read override is gone before staging is tried.
    ASSERT_LT(::open(source.c_str(), O_RDONLY | O_CLOEXEC), 0) << "the file is still readable";
    const auto id = downloads.stage_download(source, "converted.mp3");
    ASSERT_TRUE(id) << id.error().message();
    const fs::path staged = downloads.get_download(*id).value();
    // The staged file is given mode 0600 even though the source could not be read.
    EXPECT_EQ(mode_of(staged), 0600u);
    EXPECT_EQ(read_file(staged), "ID3 bytes");
  });
}

// On a file system without Unix modes (a TMPDIR on vfat) every mode change
// fails: staging goes on without one, and still refuses what is not the
// output itself.
TEST_F(DownloadRegistryTest, AFileSystemThatKeepsNoModesStillStages) {
  const fs::path outside = work / "users-file.txt";
  write_file(outside, "the user's own bytes");
  // Both errors are tried, as a file system without modes may give either.
  for (const int error : {EPERM, EOPNOTSUPP}) {
    SCOPED_TRACE(error);
    // In a child, because a seccomp filter cannot be removed once installed.
    run_in_child([&] {
      ASSERT_TRUE(fail_mode_changes_with(error)) << "mode changes still work";
      const fs::path source = make_result("song.mp3", "ID3 bytes");
      const auto id = downloads.stage_download(source, "song.mp3");
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_EQ(read_file(downloads.get_download(*id).value()), "ID3 bytes");

      const fs::path link = work / "job" / "link.mp3";
      fs::create_symlink(outside, link);
      // A link is refused with this error even though no mode change is possible.
      EXPECT_EQ(downloads.stage_download(link, "song.mp3").error(),
                std::errc::too_many_symbolic_link_levels);
      const fs::path second_name = work / "job" / "hard-link.mp3";
      fs::create_hard_link(outside, second_name);
      // A second name of a file outside the job is refused with too_many_links.
      EXPECT_EQ(downloads.stage_download(second_name, "song.mp3").error(),
                std::errc::too_many_links);
      EXPECT_EQ(read_file(outside), "the user's own bytes");
      EXPECT_EQ(fs::hard_link_count(outside), 1u);
    });
  }
}

// After break_for_testing, earlier entries are no longer found; staging still moves the file and
// returns a 36-character id, but lookups by it fail.
TEST_F(DownloadRegistryTest, ABrokenRegistryStillStagesTheFileAndGivesAnIdButFindsNothing) {
  const auto before = downloads.stage_download(make_result("a.mp3"), "a.mp3");
  downloads.break_for_testing();
  EXPECT_FALSE(downloads.get_download(*before));
  const fs::path source = make_result("b.mp3", "staged while broken");
  const auto id = downloads.stage_download(source, "b.mp3");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 36u);
  EXPECT_FALSE(downloads.get_download(*id));
  EXPECT_FALSE(downloads.take_download(*id));
  // The file sits in a result directory of its own all the same.
  int found = 0;
  // Searches every result directory under the root for the file, as its id no longer leads to it.
  for (const auto& dir : fs::directory_iterator(root))
    if (fs::exists(dir.path() / "b.mp3")) ++found;
  EXPECT_EQ(found, 1);
}

// The process-wide registry is expected to put its root under the TMPDIR that private_tmpdir sets
// for the test process.
TEST(ProcessDownloads, StageUnderTheTestsOwnTmpdir) {
  EXPECT_EQ(staging_root(), test_tmpdir() / "korvella-downloads");
  const fs::path source = test_tmpdir() / "job-result.mp3";
  write_file(source, "bytes");
  const auto id = DOWNLOADS().stage_download(source, "result.mp3");
  ASSERT_TRUE(id);
  const auto path = DOWNLOADS().get_download(*id);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path().parent_path(), staging_root());
  const auto taken = DOWNLOADS().take_download(*id);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->path, path);
  EXPECT_FALSE(DOWNLOADS().get_download(*id));
}

// create_private_directory makes the missing parents a and b, gives the directory 0700, and
// refuses an existing one with file_exists.
TEST(TempFiles, PrivateDirectoriesAreCreatedOnceAndTreesRemovedQuietly) {
  const fs::path dir = test_tmpdir() / "a" / "b" / "korvella-job";
  ASSERT_EQ(create_private_directory(dir).error(), std::error_code());
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(create_private_directory(dir).error(), std::errc::file_exists);

  const fs::path outside = test_tmpdir() / "outside";
  fs::create_directories(outside);
  write_file(outside / "keep", "k");
  fs::create_directories(dir / "sub" / "deeper");
  write_file(dir / "sub" / "deeper" / "f", "x");
  fs::create_directory_symlink(outside, dir / "link");
  // Removes the whole tree without following the link into outside, whose file must survive.
  remove_tree_quietly(dir);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  remove_tree_quietly(dir);  // already gone: no error
}

}  // namespace
}  // namespace korvella::registry
