// What a killed run left in the temporary directory goes at the next start;
// live work of another copy of the service, other users' entries and what
// links point at stay.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "registry/download_registry.hpp"
#include "registry/in_use_lock.hpp"
#include "registry/leftovers.hpp"
#include "registry/private_tmpdir.hpp"
#include "registry/stale_leftovers.hpp"
#include "registry/test_files.hpp"

namespace korvella::registry {
namespace {

namespace fs = std::filesystem;
using namespace test;

constexpr const char* UUID = "0b6f3a52-9c1e-4d2a-8f47-2e5b9d0c7a13";
constexpr const char* OTHER_UUID = "7d2e9f10-4b3c-4e8a-9a61-c5f08e3b2d94";

bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

class StaleLeftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = test_tmpdir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(tmp);
  }
  // A directory holding one file, as a job or a staging leaves it.
  fs::path tree(const fs::path& dir, const std::string& file = "input_file") {
    fs::create_directories(dir);
    write_file(dir / file, "user data");
    return dir;
  }
  fs::path file(const fs::path& p) {
    write_file(p, "upload bytes");
    return p;
  }
  fs::path tmp;
};

// Each kind of entry a run makes, and names that only look alike.
TEST_F(StaleLeftovers, AKilledRunsEntriesGoAndOtherNamesStay) {
  const std::string uuid = UUID;
  const fs::path gone[] = {
      tree(tmp / ("korvella-" + uuid)),
      tree(tmp / ("ytaudio-" + uuid), "input.m4a"),
      tree(tmp / ("ytvideo-" + uuid), "video-abc.mp4"),
      file(tmp / "korvella-upload-Ab12Cd"),
      tree(tmp / "korvella-downloads" / uuid, "converted.mp3").parent_path(),
      tree(tmp / "korvella-downloads-Xy12Zw" / uuid, "converted.mp3").parent_path(),
  };
  std::string upper = uuid;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const fs::path stay[] = {
      tree(tmp / "korvella-notauuid"),
      tree(tmp / ("korvella-" + upper)),
      tree(tmp / ("other-" + uuid)),
      tree(tmp / ("ytvideo-" + uuid + "0")),
      tree(tmp / "korvella-downloads-not-ours"),
      tree(tmp / "korvella-downloads-Ab12C"),
      file(tmp / "korvella-upload-Ab12Cd7"),
      file(tmp / ("korvella-" + std::string(OTHER_UUID))),  // a file where we make directories
      tree(tmp / "korvella-upload-Zz99Yy"),                 // a directory where we make files
  };
  remove_stale_leftovers(tmp);
  for (const fs::path& p : gone) EXPECT_FALSE(present(p)) << p;
  for (const fs::path& p : stay) {
    EXPECT_TRUE(present(p)) << p;
    if (fs::is_directory(p)) {
      EXPECT_EQ(read_file(p / "input_file"), "user data") << p;
    }
  }
}

// Another copy of the service uses the same TMPDIR: what it marks in use
// stays; a killed run's entries beside it, also inside the staging root they
// share, go. Once the copy lets go, its entries go too.
TEST_F(StaleLeftovers, LiveWorkOfAnotherCopyStaysAndGoesOnceItIsForgotten) {
  const fs::path work_dir = tmp / ("ytvideo-" + std::string(UUID));
  ASSERT_FALSE(LEFTOVERS()
                   .create([&]() -> Result<fs::path> {
                     fs::create_directory(work_dir);
                     return work_dir;
                   })
                   .has_error());
  write_file(work_dir / "video.mp4.part", "half a video");
  fs::path spool;
  ASSERT_FALSE(LEFTOVERS()
                   .create([&]() -> Result<fs::path> {
                     std::string name = (tmp / "korvella-upload-XXXXXX").string();
                     ::close(::mkostemp(name.data(), O_CLOEXEC));
                     return spool = name;
                   })
                   .has_error());
  write_file(spool, "half an upload");
  const fs::path root = tmp / "korvella-downloads";
  auto downloads = std::make_unique<DownloadRegistry>(registry_now, [&] { return root; });
  write_file(tmp / "result.mp3", "a result");
  const auto id = downloads->stage_download(tmp / "result.mp3", "converted.mp3");
  ASSERT_TRUE(id);
  const fs::path staged = downloads->get_download(*id).value();

  const fs::path stale_result = tree(root / OTHER_UUID, "converted.ogg");
  const fs::path stale_work = tree(tmp / ("korvella-" + std::string(OTHER_UUID)));
  remove_stale_leftovers(tmp);

  EXPECT_EQ(read_file(work_dir / "video.mp4.part"), "half a video");
  EXPECT_EQ(read_file(spool), "half an upload");
  EXPECT_EQ(read_file(staged), "a result");
  EXPECT_FALSE(present(stale_result));
  EXPECT_FALSE(present(stale_work));

  LEFTOVERS().forget(work_dir);
  LEFTOVERS().forget(spool);
  downloads.reset();  // its entry held the result directory
  LEFTOVERS().forget(root);
  remove_stale_leftovers(tmp);
  for (const fs::path& p : {work_dir, spool, root}) EXPECT_FALSE(present(p)) << p;
}

// Run as root, the sweep could remove anything: it takes only entries of
// its own user.
TEST_F(StaleLeftovers, EntriesOfAnotherUserStayWithTheirContents) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to chown";
  const std::string uuid = UUID;
  const fs::path entries[] = {
      tree(tmp / ("korvella-" + uuid)),
      tree(tmp / ("ytaudio-" + uuid)),
      tree(tmp / ("ytvideo-" + uuid)),
      file(tmp / "korvella-upload-Ab12Cd"),
      tree(tmp / "korvella-downloads" / uuid).parent_path(),
      tree(tmp / "korvella-downloads-Xy12Zw" / uuid).parent_path(),
  };
  for (const fs::path& p : entries) {
    ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0) << p;
    if (!fs::is_directory(p)) continue;
    for (const auto& e : fs::recursive_directory_iterator(p))
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
  }
  remove_stale_leftovers(tmp);
  const std::string uuid_file = uuid + "/input_file";
  for (const fs::path& p : entries) {
    EXPECT_TRUE(present(p)) << p;
    if (fs::is_regular_file(p)) {
      EXPECT_EQ(read_file(p), "upload bytes") << p;
    }
  }
  EXPECT_TRUE(present(tmp / ("korvella-" + uuid) / "input_file"));
  EXPECT_TRUE(present(tmp / "korvella-downloads" / uuid_file));
  EXPECT_TRUE(present(tmp / "korvella-downloads-Xy12Zw" / uuid_file));
}

// A link named like our entries, at the top or inside a staging root, is
// removed as a link; what it points at keeps every file.
TEST_F(StaleLeftovers, LinksAreRemovedNeverFollowed) {
  const fs::path elsewhere = test_tmpdir() / "elsewhere-of-links";
  tree(elsewhere, "precious");
  tree(elsewhere / "sub", "precious");
  const std::string uuid = UUID;
  const fs::path links[] = {
      tmp / "korvella-downloads-Ab12Cd", tmp / ("korvella-" + uuid),     tmp / ("ytaudio-" + uuid),
      tmp / ("ytvideo-" + uuid),         tmp / "korvella-upload-Ab12Cd",
  };
  for (const fs::path& l : links) fs::create_directory_symlink(elsewhere, l);
  const fs::path root = tree(tmp / "korvella-downloads" / uuid).parent_path();
  fs::create_directory_symlink(elsewhere, root / OTHER_UUID);
  remove_stale_leftovers(tmp);
  for (const fs::path& l : links) EXPECT_FALSE(present(l)) << l;
  EXPECT_FALSE(present(root));
  EXPECT_EQ(read_file(elsewhere / "precious"), "user data");
  EXPECT_EQ(read_file(elsewhere / "sub" / "precious"), "user data");

  // A staging root that is a link: the link goes, its target stays whole.
  fs::create_directory_symlink(elsewhere, tmp / "korvella-downloads");
  remove_stale_leftovers(tmp);
  EXPECT_FALSE(present(tmp / "korvella-downloads"));
  EXPECT_EQ(read_file(elsewhere / "sub" / "precious"), "user data");
}

// A sweep can come between the creation of an entry and its lock: the
// creator finds it gone and makes it again, so that it holds what it uses.
TEST_F(StaleLeftovers, AnEntrySweptBeforeItIsMarkedIsMadeAgain) {
  const fs::path dir = tmp / ("korvella-" + std::string(UUID));
  int made = 0;
  ASSERT_FALSE(LEFTOVERS()
                   .create([&]() -> Result<fs::path> {
                     fs::create_directory(dir);
                     write_file(dir / "input_file", "attempt " + std::to_string(++made));
                     if (made == 1) remove_stale_leftovers(tmp);  // a copy starting just now
                     return dir;
                   })
                   .has_error());
  EXPECT_EQ(made, 2);
  remove_stale_leftovers(tmp);
  EXPECT_EQ(read_file(dir / "input_file"), "attempt 2");
  LEFTOVERS().forget(dir);
  remove_stale_leftovers(tmp);
  EXPECT_FALSE(present(dir));
}

// The end of one copy removes its own results, and those of killed runs, but
// not the results of another copy that still uses the shared root.
TEST_F(StaleLeftovers, TheEndOfOneCopyLeavesAnotherCopysResultsInTheSharedRoot) {
  run_in_child([&] {
    const fs::path root = tmp / "korvella-downloads";
    DownloadRegistry downloads(registry_now, [&] { return root; });
    write_file(tmp / "ours.mp3", "ours");
    const auto id = downloads.stage_download(tmp / "ours.mp3", "converted.mp3");
    ASSERT_TRUE(id);
    const fs::path ours = downloads.get_download(*id).value();

    // The other copy: the root and its result marked on descriptors of its own.
    const fs::path theirs = tree(root / UUID, "converted.wav");
    auto their_root = lock_in_use(root);
    auto their_result = lock_in_use(theirs);
    ASSERT_TRUE(their_root && their_result);
    const fs::path stale = tree(root / OTHER_UUID, "converted.ogg");

    LEFTOVERS().end_all();
    EXPECT_FALSE(present(ours.parent_path()));
    EXPECT_FALSE(present(stale));
    EXPECT_EQ(read_file(theirs / "converted.wav"), "user data");

    their_result->reset();
    their_root->reset();
    remove_unused_results(root);
    EXPECT_FALSE(present(root));
  });
}

}  // namespace
}  // namespace korvella::registry
