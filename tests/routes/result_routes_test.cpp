// GET /download/{id} and POST /save, handlers called directly.
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "registry/download_registry.hpp"
#include "registry/ids.hpp"
#include "registry/private_tmpdir.hpp"
#include "registry/process_faults.hpp"
#include "registry/registry_clock.hpp"
#include "registry/test_files.hpp"
#include "routes/call_handler.hpp"
#include "routes/routes.hpp"

#ifndef TMPFS_MAGIC
// Defined here only when the system headers lack it. It is compared with statfs's f_type to tell
// whether /dev/shm is a tmpfs.
#define TMPFS_MAGIC 0x01021994
#endif

namespace korvella::routes {
namespace {

namespace fs = std::filesystem;
using namespace test;
using namespace std::chrono_literals;

// The content type expected on the 404, on /save's replies and on refused bodies.
constexpr std::string_view TEXT_TYPE = "text/plain; charset=utf-8";
constexpr std::string_view GONE_DOWNLOAD = R"({"detail":"Download expired or not found."})";
// /save words a missing result differently from /download, adding the retry hint.
constexpr std::string_view GONE_SAVE =
    R"({"detail":"Download expired or not found. Please try again."})";
constexpr std::string_view WRONG_TYPE = "Expected request with `Content-Type: application/json`";

class ResultRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own name keeps different tests' files apart inside the shared test_tmpdir().
    base = test_tmpdir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(base / "job");
  }

  // Stages a result the way a job does; gives its download id.
  std::string stage(const std::string& name = "converted.mp3",
                    const std::string& bytes = "ID3 result bytes") {
    // The source is written under base/job and handed to stage_download. Tests then ask
    // get_download for the staged path instead of using the source path.
    const fs::path source = base / "job" / name;
    write_file(source, bytes);
    auto id = registry::DOWNLOADS().stage_download(source, name);
    // A failed stage fails the test here and yields an empty id.
    EXPECT_TRUE(id);
    return id ? *id : std::string();
  }

  static http::Reply download(const std::string& id) {
    // with_param supplies the id as the named parameter the /download/{id} route reads.
    auto req = with_param("id", id);
    return call_handler(routes::download_route(), req);
  }

  static http::Reply save_raw(std::optional<std::string> content_type, std::string body) {
    http::Request req;
    req.method = http::Method::Post;
    // A nullopt content_type sends no content-type header at all, which the refused-body test
    // needs.
    if (content_type) req.headers.emplace_back("content-type", *content_type);
    req.body = std::move(body);
    return call_handler(routes::save_route(), req);
  }

  static http::Reply save(const std::string& id, const std::string& path) {
    return save_raw("application/json", nlohmann::json{{"downloadId", id}, {"path", path}}.dump());
  }

  static std::string saved_body(const std::string& path) {
    // nlohmann::json keeps object keys sorted, so this dumps path before saved. The route's reply
    // must match byte for byte.
    return nlohmann::json{{"path", path}, {"saved", true}}.dump();
  }

  // The bytes a download reply would send.
  static std::string sent_bytes(const http::Reply& reply) {
    // A download reply carries an open descriptor and a size, not bytes. A string body yields a
    // marker text, so a comparison with expected bytes fails visibly.
    const auto* file = std::get_if<http::FileBody>(&reply.body);
    if (file == nullptr) return "<not a file body>";
    std::string bytes(file->size, '\0');
    // pread at offset 0 reads exactly size bytes and does not move the descriptor's own offset.
    EXPECT_EQ(::pread(file->fd.get(), bytes.data(), bytes.size(), 0),
              static_cast<ssize_t>(bytes.size()));
    return bytes;
  }

  fs::path base;
};

TEST_F(ResultRoutesTest, DownloadSendsTheStagedFileAsAnAttachmentAsOftenAsAsked) {
  // The bytes hold a NUL and a 0xff byte, so the length 11 is given explicitly. Without it the
  // string would stop at the NUL.
  const std::string id = stage("converted.mp3", std::string("ID3\0binary\xff", 11));
  for (int i = 0; i < 2; ++i) {
    const http::Reply reply = download(id);
    EXPECT_EQ(reply.status, 200u);
    // Exactly two headers: the type and the disposition, nothing else.
    EXPECT_EQ(reply.headers.size(), 2u);
    EXPECT_EQ(reply_header(reply, "content-type"), "application/octet-stream");
    EXPECT_EQ(reply_header(reply, "content-disposition"), "attachment; filename=\"converted.mp3\"");
    EXPECT_EQ(sent_bytes(reply), std::string("ID3\0binary\xff", 11));
  }
  // Still staged: a save works afterwards.
  EXPECT_EQ(save(id, (base / "out.mp3").string()).status, 200u);
}

TEST_F(ResultRoutesTest, DownloadOfAnUnknownOrExpiredIdIsNotFound) {
  const http::Reply unknown = download(registry::new_uuid_v4());
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(reply_header(unknown, "content-type"), TEXT_TYPE);
  EXPECT_EQ(body_text(unknown), GONE_DOWNLOAD);

  // An expired result can never be fetched again: its file goes with it.
  const std::string id = stage();
  const fs::path file = *registry::DOWNLOADS().get_download(id);
  // Moves the registry clock forward by 1800 s. That is enough for the entry to count as expired,
  // so the next download answers 404 and deletes the file and its directory.
  registry::advance_registry_clock_for_testing(1800s);
  EXPECT_EQ(body_text(download(id)), GONE_DOWNLOAD);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST_F(ResultRoutesTest, AnUnreadableStagedFileIsAServerErrorAndTheEntryStays) {
  const std::string id = stage();
  const fs::path file = *registry::DOWNLOADS().get_download(id);
  // Two ways to make the staged path unreadable: the file is gone, or a directory stands in its
  // place. Each time the reply is 500, yet the entry survives.
  const std::function<void()> spoil[] = {
      [&] { fs::remove(file); },
      [&] { fs::create_directory(file); },
  };
  for (const auto& make_unreadable : spoil) {
    make_unreadable();
    const http::Reply reply = download(id);
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(body_text(reply), R"({"detail":"Failed to read file."})");
    // Clears either leftover before the next spoil. The file written back below is then sent under
    // the same id.
    fs::remove_all(file);
  }
  write_file(file, "back");
  EXPECT_EQ(sent_bytes(download(id)), "back");
}

// Only the staged file itself is ever sent: not what a link put in its
// place leads to, not another file's second name in its place, not a file
// that has gained a second name, and a FIFO in its place does not hold the
// open up (the child ends by its alarm if it does).
TEST_F(ResultRoutesTest, DownloadSendsNothingButTheStagedFileItself) {
  const fs::path outside = base / "private-notes.txt";
  write_file(outside, "secret");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
  };
  const Case cases[] = {
      {"a link in its place",
       [&](const fs::path& staged) {
         fs::remove(staged);
         fs::create_symlink(outside, staged);
       }},
      {"another file's second name in its place",
       [&](const fs::path& staged) {
         fs::remove(staged);
         fs::create_hard_link(outside, staged);
       }},
      {"a second name of its own",
       [&](const fs::path& staged) { fs::create_hard_link(staged, base / "elsewhere.txt"); }},
      {"a FIFO in its place",
       [&](const fs::path& staged) {
         fs::remove(staged);
         ASSERT_EQ(::mkfifo(staged.c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = stage();
    const fs::path staged = *registry::DOWNLOADS().get_download(id);
    c.spoil(staged);
    // Each download runs in a child process under alarm(30). A download that blocks opening the
    // FIFO is then ended instead of hanging the whole test run.
    run_in_child([&] {
      ::alarm(30);
      const http::Reply reply = download(id);
      EXPECT_EQ(reply.status, 500u);
      // A file body here would mean something was sent; sent_bytes then shows what.
      ASSERT_TRUE(std::holds_alternative<std::string>(reply.body)) << sent_bytes(reply);
      EXPECT_EQ(body_text(reply), R"({"detail":"Failed to read file."})");
    });
    // The refused download leaves the id registered at the same staged path.
    EXPECT_EQ(registry::DOWNLOADS().get_download(id), staged) << "the entry stays";
    // Removes the second name made by the third case, so later cases start without it.
    fs::remove(base / "elsewhere.txt");
  }
  // No case changed or replaced the outside file's contents.
  EXPECT_EQ(read_file(outside), "secret");
}

TEST_F(ResultRoutesTest, AttachmentNamesNeverCarryControlCharacters) {
  struct Case {
    std::string staged_name;
    std::string disposition;
  };
  // Quote and backslash pass unescaped and valid UTF-8 stays. An invalid byte becomes the
  // replacement character, and a tab or DEL turns the whole name into "download".
  const Case cases[] = {
      {"a\"b\\c.mp3", "attachment; filename=\"a\"b\\c.mp3\""},
      {"caf\xc3\xa9.mp3", "attachment; filename=\"caf\xc3\xa9.mp3\""},
      {"bad\xff.mp3", "attachment; filename=\"bad\xef\xbf\xbd.mp3\""},
      {"tab\there.mp3", "attachment; filename=\"download\""},
      {"del\x7f.mp3", "attachment; filename=\"download\""},
  };
  for (const Case& c : cases) {
    const http::Reply reply = download(stage(c.staged_name));
    EXPECT_EQ(reply_header(reply, "content-disposition"), c.disposition);
  }
}

TEST_F(ResultRoutesTest, SaveAppliesTheExtensionRuleAndCreatesMissingParents) {
  fs::create_directories(base / "Music");
  fs::create_directories(base / "a");
  write_file(base / "existing.mp3", "old contents");
  struct Case {
    std::string requested;  // under base
    std::string saved;      // under base
  };
  // A name without an extension gets .mp3 from the staged file. A trailing slash or "/." saves
  // beside the folder as Music.mp3. Missing parents are created and an existing file is
  // overwritten. "a/.." has no last name, so download.mp3 goes inside it.
  const Case cases[] = {
      {"song", "song.mp3"},
      {"song.wav", "song.wav"},
      {"song.", "song."},
      {".hidden", ".hidden.mp3"},
      {"Music", "Music.mp3"},
      {"Music/", "Music.mp3"},
      {"Music/.", "Music.mp3"},
      {"NoSuchFolder/", "NoSuchFolder.mp3"},
      {"new/deeper/still/song", "new/deeper/still/song.mp3"},
      {"existing.mp3", "existing.mp3"},
      {"a/..", "a/../download.mp3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    // Each result's bytes name its case, so reading a saved file shows which save wrote it,
    // including the overwrite of existing.mp3.
    const std::string id = stage("converted.mp3", "fresh " + c.requested);
    const fs::path staged = *registry::DOWNLOADS().get_download(id);
    const std::string requested = (base / c.requested).string();
    const std::string saved = (base / c.saved).string();
    const http::Reply reply = save(id, requested);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply_header(reply, "content-type"), TEXT_TYPE);
    EXPECT_EQ(body_text(reply), saved_body(saved));
    EXPECT_EQ(read_file(saved), "fresh " + c.requested);
    // A successful save moves the result out completely: its staged directory and its registry
    // entry are both gone.
    EXPECT_FALSE(fs::exists(staged.parent_path())) << "the emptied result directory stayed";
    EXPECT_FALSE(registry::DOWNLOADS().get_download(id));
  }
  // Saving as Music.mp3 leaves the Music directory itself in place.
  EXPECT_TRUE(fs::is_directory(base / "Music"));
}

TEST_F(ResultRoutesTest, StagedResultsArePrivateAndSavedFilesGetTheUsersMode) {
  const std::string id = stage();
  const auto staged = registry::DOWNLOADS().get_download(id);
  ASSERT_TRUE(staged);
  // The staged file is readable and writable by its owner only, 0600.
  EXPECT_EQ(fs::status(*staged).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // umask is process-wide, so it is set just for the save and restored right after. The expected
  // 0640 is what a 027 mask leaves of read-write for all, not the staged 0600.
  const mode_t mask = ::umask(027);
  const http::Reply reply = save(id, (base / "out" / "song.mp3").string());
  ::umask(mask);
  ASSERT_EQ(reply.status, 200u);
  struct stat st {};
  ASSERT_EQ(::stat((base / "out" / "song.mp3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ResultRoutesTest, SaveWithAnEmptyPathLandsInTheCurrentDirectory) {
  const std::string id = stage("converted.wav");
  const fs::path cwd = base / "cwd";
  fs::create_directories(cwd);
  const fs::path before = fs::current_path();
  // The current directory is shared by the whole process, so it is restored before any check.
  fs::current_path(cwd);
  const http::Reply reply = save(id, "");
  fs::current_path(before);
  // The reply names the relative path exactly as resolved, download.wav, not an absolute path.
  EXPECT_EQ(body_text(reply), saved_body("download.wav"));
  EXPECT_EQ(read_file(cwd / "download.wav"), "ID3 result bytes");
}

TEST_F(ResultRoutesTest, SavingTwiceFindsNothingTheSecondTime) {
  const std::string id = stage();
  EXPECT_EQ(save(id, (base / "first").string()).status, 200u);
  const http::Reply again = save(id, (base / "second").string());
  // The first save consumed the entry, so the second one finds nothing, writes nothing, and
  // /download also reports it gone.
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(body_text(again), GONE_SAVE);
  EXPECT_FALSE(fs::exists(base / "second.mp3"));
  EXPECT_EQ(body_text(download(id)), GONE_DOWNLOAD);
}

// A failed save keeps the result staged and registered: the user can choose
// another place, and the second save gets the very bytes.
TEST_F(ResultRoutesTest, AFailedSaveKeepsTheResultForASecondSaveAndSaysWhy) {
  write_file(base / "a-file", "x");
  // a-file is a plain file, so no directory can be made below it. dir.mp3 is a directory where the
  // saved file itself would go.
  fs::create_directories(base / "dir.mp3");
  struct Case {
    std::string requested;
    std::string detail;
  };
  const Case cases[] = {
      {(base / "a-file" / "song").string(), "Failed to create destination directory."},
      {(base / "dir.mp3").string(), "Failed to save file: Is a directory (os error 21)"},
      // A NUL byte must not cut the path short and save elsewhere.
      {(base / "cut").string() + std::string("\0.mp3", 5),
       "Failed to save file: Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    // The bytes start with a NUL and name their case. The second save must therefore carry these
    // very bytes, not a truncated or older copy.
    const std::string bytes = std::string("ID3\0result of ", 14) + c.detail;
    const std::string id = stage("converted.mp3", bytes);
    const fs::path staged = *registry::DOWNLOADS().get_download(id);
    const http::Reply reply = save(id, c.requested);
    EXPECT_EQ(reply.status, 500u);
    const std::string expected = nlohmann::json{{"detail", c.detail}}.dump();
    EXPECT_EQ(body_text(reply), expected);
    // After the failure, the staged bytes, the entry and the 0600 mode are all unchanged.
    EXPECT_EQ(read_file(staged), bytes);
    EXPECT_EQ(registry::DOWNLOADS().get_download(id), staged);
    EXPECT_EQ(fs::status(staged).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << "a result kept staged stays private";

    const fs::path good = base / "good" / "song.mp3";
    EXPECT_EQ(body_text(save(id, good.string())), saved_body(good.string()));
    EXPECT_EQ(read_file(good), bytes);
    // Nothing of the result stays staged, not even its directory.
    EXPECT_FALSE(fs::exists(staged.parent_path()));
    EXPECT_FALSE(registry::DOWNLOADS().get_download(id));
  }
  // The failed saves did not touch a-file, did not create a file named cut, and did not write into
  // dir.mp3.
  EXPECT_EQ(read_file(base / "a-file"), "x");
  EXPECT_FALSE(fs::exists(base / "cut"));
  EXPECT_TRUE(fs::is_empty(base / "dir.mp3"));
}

// Should the staged name ever lead elsewhere, /save refuses it and changes
// nothing there: neither the mode of the file it leads to nor its place. A
// staged file that has gained a second name is not saved either.
TEST_F(ResultRoutesTest, AStagedNameThatIsALinkIsNotSaved) {
  const fs::path outside = base / "private-notes.txt";
  write_file(outside, "secret");
  // The outside file is made 0600 so that any mode change reaching it through the staged name
  // would show in mode_of.
  fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
    std::string os_error;
  };
  // A symlink at the staged name, the outside file's hard link at the staged name, or the staged
  // file linked as outside. Each expects its own OS error text in the reply.
  const Case cases[] = {
      {"a link in its place",
       [&](const fs::path& staged) {
         fs::remove(staged);
         fs::create_symlink(outside, staged);
       },
       "Too many levels of symbolic links (os error 40)"},
      {"another file's second name in its place",
       [&](const fs::path& staged) {
         fs::remove(staged);
         fs::create_hard_link(outside, staged);
       },
       "Too many links (os error 31)"},
      {"a second name of its own",
       [&](const fs::path& staged) {
         fs::remove(outside);
         fs::create_hard_link(staged, outside);
       },
       "Too many links (os error 31)"},
  };
  const fs::path destination = base / "out" / "song.mp3";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = stage("converted.mp3", "secret");
    const fs::path staged = *registry::DOWNLOADS().get_download(id);
    c.spoil(staged);

    // umask is process-wide, so it is set only around the save.
    const mode_t mask = ::umask(022);
    const http::Reply reply = save(id, destination.string());
    ::umask(mask);
    EXPECT_EQ(reply.status, 500u);
    const std::string expected =
        nlohmann::json{{"detail", "Failed to save file: " + c.os_error}}.dump();
    EXPECT_EQ(body_text(reply), expected);
    EXPECT_EQ(mode_of(outside), 0600u);
    EXPECT_EQ(read_file(outside), "secret");
    // symlink_status also counts a dangling link at the destination, not only a regular file.
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
    EXPECT_EQ(registry::DOWNLOADS().get_download(id), staged) << "the entry stays";
  }
}

// On a file system without Unix modes (a TMPDIR or destination on vfat)
// every mode change fails: results are staged, sent and saved without one,
// and a link in a staged file's place is still refused.
TEST_F(ResultRoutesTest, AFileSystemThatKeepsNoModesStillStagesSendsAndSaves) {
  const fs::path outside = base / "private-notes.txt";
  write_file(outside, "secret");
  // Another file system, where there is one: the save copies the file.
  std::optional<std::string> other_fs;
  struct statfs fs_info {};
  struct stat here {
  }, there{};
  // A second destination on /dev/shm is used only when it is a tmpfs on a different device than
  // base. A save that must copy across file systems is then also covered.
  if (::statfs("/dev/shm", &fs_info) == 0 && fs_info.f_type == TMPFS_MAGIC &&
      ::stat("/dev/shm", &there) == 0 && ::stat(base.c_str(), &here) == 0 &&
      here.st_dev != there.st_dev) {
    std::string shm = "/dev/shm/korvella-test-XXXXXX";
    ASSERT_NE(::mkdtemp(shm.data()), nullptr);
    other_fs = shm;
  }
  // Each error is tried in its own child process, with every mode change failing with that error.
  for (const int error : {EPERM, EOPNOTSUPP}) {
    SCOPED_TRACE(error);
    run_in_child([&] {
      ASSERT_TRUE(fail_mode_changes_with(error)) << "mode changes still work";

      std::vector<fs::path> destinations = {base / "saved" / "song.mp3"};
      if (other_fs) destinations.push_back(fs::path(*other_fs) / "song.mp3");
      for (const fs::path& destination : destinations) {
        SCOPED_TRACE(destination.string());
        const std::string id = stage("converted.mp3", "ID3 bytes");
        EXPECT_EQ(sent_bytes(download(id)), "ID3 bytes");
        EXPECT_EQ(body_text(save(id, destination.string())), saved_body(destination.string()));
        EXPECT_EQ(read_file(destination), "ID3 bytes");
      }

      // With modes unavailable, a symlink at the staged name is still refused by both /download
      // and /save. The save creates nothing.
      const std::string id = stage();
      const fs::path staged = *registry::DOWNLOADS().get_download(id);
      fs::remove(staged);
      fs::create_symlink(outside, staged);
      EXPECT_EQ(download(id).status, 500u);
      EXPECT_EQ(save(id, (base / "link-saved.mp3").string()).status, 500u);
      EXPECT_FALSE(fs::exists(base / "link-saved.mp3"));
    });
  }
  if (other_fs) fs::remove_all(*other_fs);
  // Notes that only the same-file-system destination was tried.
  if (!other_fs) std::cout << "no save across file systems: /dev/shm is not another tmpfs here\n";
}

TEST_F(ResultRoutesTest, ARefusedBodyLeavesTheResultStaged) {
  const std::string id = stage();
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    std::string reason;
  };
  // A valid request for this id. It would save to base/x.mp3, which must not exist until the last
  // save below.
  const std::string good =
      nlohmann::json{{"downloadId", id}, {"path", (base / "x").string()}}.dump();
  // A wrong or missing content type gives 415, a missing path field 422, and truncated JSON 400.
  // The wording of that 400 is not checked, hence the empty reason.
  const Case cases[] = {
      {"text/plain", good, 415, std::string(WRONG_TYPE)},
      {std::nullopt, good, 415, std::string(WRONG_TYPE)},
      {"application/json", R"({"downloadId":")" + id + R"("})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `path`"},
      {"application/json", "{\"downloadId\":", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const http::Reply reply = save_raw(c.content_type, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply_header(reply, "content-type"), TEXT_TYPE);
    if (!c.reason.empty()) {
      EXPECT_EQ(body_text(reply), c.reason);
    }
    EXPECT_TRUE(registry::DOWNLOADS().get_download(id));
  }
  EXPECT_FALSE(fs::exists(base / "x.mp3"));
  // The content type is matched regardless of case and with a charset parameter. This request is
  // accepted, and the result that every refusal left staged is saved.
  EXPECT_EQ(save_raw("Application/JSON; charset=utf-8", good).status, 200u);
  EXPECT_TRUE(fs::exists(base / "x.mp3"));
}

TEST_F(ResultRoutesTest, SaveToAnotherFileSystemCopiesAndRemovesTheStagedFile) {
  struct statfs fs_info {};
  struct stat here {
  }, there{};
  // The test needs /dev/shm to be a tmpfs on a different device than base, so the save cannot
  // simply rename across.
  if (::statfs("/dev/shm", &fs_info) != 0 || fs_info.f_type != TMPFS_MAGIC)
    GTEST_SKIP() << "/dev/shm is not a tmpfs here";
  if (::stat("/dev/shm", &there) != 0 || ::stat(base.c_str(), &here) != 0 ||
      here.st_dev == there.st_dev)
    GTEST_SKIP() << "/dev/shm is on the same file system as TMPDIR";
  std::string shm = "/dev/shm/korvella-test-XXXXXX";
  ASSERT_NE(::mkdtemp(shm.data()), nullptr);
  const std::string id = stage();
  const fs::path staged = *registry::DOWNLOADS().get_download(id);
  // The copy on the other file system gets 0640 from the 027 umask, not the staged 0600.
  const mode_t mask = ::umask(027);
  const http::Reply reply = save(id, shm + "/Music/track");
  ::umask(mask);
  EXPECT_EQ(body_text(reply), saved_body(shm + "/Music/track.mp3"));
  EXPECT_EQ(read_file(shm + "/Music/track.mp3"), "ID3 result bytes");
  struct stat st {};
  ASSERT_EQ(::stat((shm + "/Music/track.mp3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the copy has the user's mode";
  // After copying, the save removes the staged file, just as a same-device move would.
  EXPECT_FALSE(fs::exists(staged));
  fs::remove_all(shm);
}

}  // namespace
}  // namespace korvella::routes
