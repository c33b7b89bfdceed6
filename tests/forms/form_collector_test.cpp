/*
 * Tests FormCollector. It takes a FormSpec of named fields, each a file or text field with a
 * default, plus a boundary and a spool directory. It is fed the body in any pieces and, on finish,
 * gives a Form answering text() and file() per field. Each test spools into its own mkdtemp
 * directory, removed afterwards, and counts the files there. Uploads must land there as one 0600
 * file each, stay whole through a stale-file sweep and go away with their Form or collector unless
 * released. Other tests cover charset decoding, collect_form spooling under TMPDIR, and failed
 * writes.
 */
#include "forms/form_collector.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "forms/chunked_feed.hpp"
#include "registry/stale_leftovers.hpp"

namespace korvella::forms {
namespace {

namespace fs = std::filesystem;
using test::file_part;
using test::multipart_body;
using test::Part;
using test::text_part;

// Every body here is built with this boundary, and collect() hands the same value to the
// collector, so the two must stay equal.
const std::string BOUNDARY = "----formBoundary0123";

// The route's fields: one upload and two text fields; text() returns the third member (empty, or
// "192" for bitrate) when no part of that name arrived.
FormSpec convert_spec() {
  return {{"file", FieldKind::File, ""},
          {"format", FieldKind::Text, ""},
          {"bitrate", FieldKind::Text, "192"}};
}

// Reads the whole file; binary mode keeps CR and LF bytes exactly as spooled, which the
// byte-for-byte comparisons need.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Lists the spool directory so tests can count the spool files still on disk.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

class FormCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "forms-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    spool_ = tmpl;
  }
  void TearDown() override { fs::remove_all(spool_); }

  // One collector per call, fed the body as the chunking cuts it (default: whole, seed 1); finish
  // is called on an rvalue, so the collector is spent afterwards.
  Form collect(std::string_view body, const test::Chunking& chunking = test::chunkings()[0],
               FormSpec spec = convert_spec(), unsigned seed = 1) {
    FormCollector collector(std::move(spec), BOUNDARY, spool_);
    test::feed_in_chunks(body, chunking, seed, [&](std::string_view c) { collector.feed(c); });
    return std::move(collector).finish();
  }

  // Created by SetUp with mkdtemp and removed with all its contents by TearDown, so leftovers
  // cannot leak between tests.
  fs::path spool_;
};

// What a form loop gathered, in a form a table can state.
struct Gathered {
  std::string format;
  std::string bitrate;
  // Holds the upload's bytes read back from disk, so a case can state them directly.
  std::optional<std::string> file;  // the upload's bytes; nullopt: no upload
};

// Besides copying values, checks every present upload is complete and that size() equals the bytes
// actually on disk.
Gathered gathered(const Form& form) {
  Gathered g{std::string(form.text("format")), std::string(form.text("bitrate")), std::nullopt};
  if (const SpooledFile* f = form.file("file")) {
    EXPECT_TRUE(f->complete());
    g.file = read_file(f->path());
    EXPECT_EQ(f->size(), g.file->size());
  }
  return g;
}

// Each case runs under every chunking, so the gathered values must not depend on where the feed
// pieces are cut.
TEST_F(FormCollectorTest, FormLoop) {
  struct Case {
    const char* label;
    std::string body;
    Gathered expected;
  };
  const std::string cd = "Content-Disposition: form-data; ";
  const std::string close = "--" + BOUNDARY + "--\r\n";
  const std::string open = "--" + BOUNDARY + "\r\n";
  // From the cases: the last part of a name wins, uploads included; a part cut off by the end of
  // the body replaces an earlier complete one with an empty value; a malformed part ends the form
  // and parts after it are ignored; the spec, not the filename, decides file or text.
  const std::vector<Case> cases = {
      {"defaults when the form has no fields", close, {"", "192", std::nullopt}},
      {"values as received, not trimmed or lower-cased",
       multipart_body(BOUNDARY, {text_part("format", " MP3 "), file_part("file", "abc")}),
       {" MP3 ", "192", "abc"}},
      {"the last field of a name wins",
       multipart_body(BOUNDARY, {text_part("format", "flac"), text_part("format", "ogg"),
                                 file_part("file", "one"), file_part("file", "two")}),
       {"ogg", "192", "two"}},
      {"an empty field does not fall back to the default",
       multipart_body(BOUNDARY, {text_part("format", "mp3"), text_part("bitrate", "")}),
       {"mp3", "", std::nullopt}},
      {"names compare byte for byte",
       multipart_body(BOUNDARY, {text_part("Format", "wav"), file_part("FILE", "x"),
                                 text_part("format ", "aac"), text_part("bitrate", "320")}),
       {"", "320", std::nullopt}},
      {"a part without a name is not a known field",
       multipart_body(BOUNDARY, {Part{{}, "mp3"}, Part{{"Content-Disposition: form-data"}, "wav"}}),
       {"", "192", std::nullopt}},
      {"the field kind comes from the route, not the part",
       multipart_body(BOUNDARY,
                      {text_part("file", "plain text"), file_part("format", "m4a", "f.txt")}),
       {"m4a", "192", "plain text"}},
      {"an empty upload is an upload of zero bytes",
       multipart_body(BOUNDARY, {file_part("file", "")}),
       {"", "192", ""}},
      {"a field cut off by the end of the body is empty",
       multipart_body(BOUNDARY, {text_part("format", "flac"), file_part("file", "data")}, false) +
           open + cd + "name=\"format\"\r\n\r\nog",
       {"", "192", "data"}},
      {"an upload cut off by the end of the body has zero bytes",
       multipart_body(BOUNDARY, {file_part("file", "complete"), text_part("format", "wav")},
                      false) +
           open + cd + "name=\"file\"; filename=\"b\"\r\n\r\npartial upload",
       {"wav", "192", ""}},
      {"a syntax error ends the form with what came before",
       multipart_body(BOUNDARY, {text_part("format", "ogg"), text_part("bitrate", "128")}, false) +
           open + "garbage line\r\n\r\nx\r\n" +
           multipart_body(BOUNDARY, {text_part("format", "wav")}),
       {"ogg", "128", std::nullopt}},
      {"a body ending after a boundary keeps the complete fields",
       multipart_body(BOUNDARY, {text_part("format", "mp3"), file_part("file", "xyz")}, false) +
           open,
       {"mp3", "192", "xyz"}},
      {"unknown fields are skipped",
       multipart_body(BOUNDARY, {text_part("other", std::string(100000, 'o')),
                                 file_part("upload", "u"), text_part("format", "flac")}),
       {"flac", "192", std::nullopt}},
  };
  for (const auto& c : cases) {
    for (const auto& chunking : test::chunkings()) {
      const Form form = collect(c.body, chunking);
      const Gathered g = gathered(form);
      EXPECT_EQ(g.format, c.expected.format) << c.label << " / " << chunking.label;
      EXPECT_EQ(g.bitrate, c.expected.bitrate) << c.label << " / " << chunking.label;
      EXPECT_EQ(g.file, c.expected.file) << c.label << " / " << chunking.label;
      // One spool file at most: the upload that won.
      EXPECT_EQ(entries(spool_).size(), g.file ? 1u : 0u) << c.label << " / " << chunking.label;
    }
    // After the inner loop the last Form is destroyed, and with it the winning upload's spool
    // file.
    EXPECT_TRUE(entries(spool_).empty()) << c.label;
  }
}

// A part without a name matches a spec field named by the empty string; a body of only the closing
// boundary leaves it at its default.
TEST_F(FormCollectorTest, PartWithoutNameCountsAsTheEmptyName) {
  const FormSpec spec = {{"", FieldKind::Text, "default"}};
  EXPECT_EQ(collect(multipart_body(BOUNDARY, {Part{{"Content-Type: text/plain"}, "v1"}}),
                    test::chunkings()[0], spec)
                .text(""),
            "v1");
  // The closing boundary has no trailing CRLF here, which still ends the form normally.
  EXPECT_EQ(collect("--" + BOUNDARY + "--", test::chunkings()[0], spec).text(""), "default");
}

// Text bytes are turned into UTF-8 by the part's declared charset; with no charset or an unknown
// one they are read as UTF-8, with each invalid byte or unpaired UTF-16 unit becoming the
// replacement character.
TEST_F(FormCollectorTest, TextIsDecodedByTheDeclaredCharset) {
  struct Case {
    std::string content_type;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"", "bad\xFF\xC3", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"text/plain; charset=UTF-8", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"text/plain; charset=\"iso-8859-1\"", "caf\xE9", "caf\xC3\xA9"},
      {"text/plain; charset=latin1", "\xFF", "\xC3\xBF"},
      {"text/plain; charset=windows-1252", "\x80\x9F", "\xE2\x82\xAC\xC5\xB8"},
      {"text/plain; charset=US-ASCII", "mp3\x93", "mp3\xE2\x80\x9C"},
      {"text/plain; charset=utf-16le", std::string("m\0p\0\x33\0", 6), "mp3"},
      {"text/plain; charset=utf-16be", std::string("\0m\xD8\x3D\xDE\x00", 6), "m\xF0\x9F\x98\x80"},
      {"text/plain; charset=utf-16le", std::string("\x00\xD8x", 3), "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"text/plain; charset=no-such-charset", "\xC3\xA9\xFF", "\xC3\xA9\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    Part part = text_part("format", c.bytes);
    // With no type in the case, the part carries no Content-Type header at all, rather than an
    // empty one.
    if (!c.content_type.empty()) part.headers.push_back("Content-Type: " + c.content_type);
    EXPECT_EQ(collect(multipart_body(BOUNDARY, {part})).text("format"), c.expected)
        << c.content_type;
  }
}

// A 1 MiB random upload is fed in two pieces split at byte 300000, to look at the spool file
// mid-upload.
TEST_F(FormCollectorTest, UploadStreamsIntoAPrivateSpoolFile) {
  const std::string content = test::random_bytes(1 << 20, 7);
  const std::string body =
      multipart_body(BOUNDARY, {file_part("file", content), text_part("format", "wav")});
  FormCollector collector(convert_spec(), BOUNDARY, spool_);
  collector.feed(std::string_view(body).substr(0, 300000));

  const auto during = entries(spool_);
  ASSERT_EQ(during.size(), 1u);
  // rfind with position 0 is a prefix test; the length check then requires exactly six characters
  // after the prefix.
  EXPECT_EQ(during[0].filename().string().rfind("korvella-upload-", 0), 0u) << during[0];
  EXPECT_EQ(during[0].filename().string().size(), std::string("korvella-upload-XXXXXX").size());
  struct stat st {};
  ASSERT_EQ(::stat(during[0].c_str(), &st), 0);
  // Only the permission bits are compared: owner read and write, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Written as it arrives, not held back.
  EXPECT_GT(st.st_size, 250000);

  collector.feed(std::string_view(body).substr(300000));
  {
    // The Form lives in its own scope so that its destruction, before the last check, must delete
    // the spool file.
    Form form = std::move(collector).finish();
    const SpooledFile* f = form.file("file");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->complete());
    EXPECT_EQ(f->size(), content.size());
    EXPECT_TRUE(read_file(f->path()) == content);
    EXPECT_EQ(form.text("format"), "wav");
  }
  EXPECT_TRUE(entries(spool_).empty());
}

// Another copy of the service starting while an upload arrives sweeps the
// same TMPDIR: the spool file is marked in use from its creation until the
// form lets go of it, so the upload arrives whole; a killed run's spool file
// beside it goes.
TEST_F(FormCollectorTest, ASweepWhileTheUploadArrivesLeavesItsSpoolFile) {
  // A file named like a spool file but not held by any collector; the sweep must remove it.
  const std::string content = test::random_bytes(1 << 20, 11);
  const std::string body = multipart_body(BOUNDARY, {file_part("file", content)});
  const fs::path stale = spool_ / "korvella-upload-Ab12Cd";
  std::ofstream(stale) << "left by a killed run";
  FormCollector collector(convert_spec(), BOUNDARY, spool_);
  collector.feed(std::string_view(body).substr(0, body.size() / 2));
  // The sweep runs halfway through the upload; the live spool file must survive it, leaving
  // exactly one entry.
  registry::remove_stale_leftovers(spool_);
  EXPECT_FALSE(fs::exists(stale));
  ASSERT_EQ(entries(spool_).size(), 1u);
  collector.feed(std::string_view(body).substr(body.size() / 2));
  {
    Form form = std::move(collector).finish();
    // A second sweep after finish checks the file stays marked in use while the Form still owns
    // it.
    registry::remove_stale_leftovers(spool_);
    const SpooledFile* f = form.file("file");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->complete());
    EXPECT_TRUE(read_file(f->path()) == content) << "the spool file was taken";
  }
  EXPECT_TRUE(entries(spool_).empty());
}

// A request's uploads are spooled where the jobs make their working
// directories, the system temporary directory as TMPDIR names it, so that a
// job takes its upload over by a rename.
TEST_F(FormCollectorTest, ARequestsFormSpoolsInTheSystemTemporaryDirectory) {
  // Scoped TMPDIR: sets it on construction and restores the old value on exit; an empty old value
  // is restored as unset.
  struct TmpdirIs {
    std::string saved;
    explicit TmpdirIs(const fs::path& dir)
        : saved(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "") {
      ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TmpdirIs() {
      if (saved.empty())
        ::unsetenv("TMPDIR");
      else
        ::setenv("TMPDIR", saved.c_str(), 1);
    }
  } tmpdir(spool_);

  // The Content-Type is matched case-insensitively and its boundary may be quoted; the spool
  // directory comes from TMPDIR.
  auto collector =
      collect_form(convert_spec(), "Multipart/Form-Data; boundary=\"" + BOUNDARY + "\"");
  ASSERT_TRUE(collector);
  collector->feed(
      multipart_body(BOUNDARY, {file_part("file", "spooled"), text_part("format", "wav")}));
  EXPECT_EQ(entries(spool_).size(), 1u);
  {
    Form form = std::move(*collector).finish();
    const SpooledFile* f = form.file("file");
    ASSERT_NE(f, nullptr);
    // The upload sits directly in TMPDIR, the same directory the jobs use, so a job can move it by
    // rename.
    EXPECT_EQ(f->path().parent_path(), spool_);
    EXPECT_EQ(read_file(f->path()), "spooled");
    EXPECT_EQ(form.text("format"), "wav");
  }
  EXPECT_TRUE(entries(spool_).empty());

  // A TMPDIR that is not there yet is made, as the jobs make it.
  {
    // This directory does not exist yet; collect_form must create it before spooling.
    const fs::path later = spool_ / "made-on-demand";
    TmpdirIs elsewhere(later);
    auto on_demand = collect_form(convert_spec(), "multipart/form-data; boundary=" + BOUNDARY);
    ASSERT_TRUE(on_demand);
    on_demand->feed(multipart_body(BOUNDARY, {file_part("file", "spooled")}));
    Form form = std::move(*on_demand).finish();
    ASSERT_NE(form.file("file"), nullptr);
    EXPECT_TRUE(form.file("file")->complete());
    EXPECT_EQ(form.file("file")->path().parent_path(), later);
  }
  // fs::remove deletes only an empty directory; the block's Form has already deleted its spool
  // file.
  fs::remove(spool_ / "made-on-demand");

  // A body that is no multipart form gets no collector, and nothing is made.
  struct Refused {
    const char* content_type;
    MultipartTypeError error;
  };
  // No boundary parameter gives NoBoundary; an empty or non-multipart type gives NotMultipart.
  for (const Refused& r :
       {Refused{"", MultipartTypeError::NotMultipart},
        Refused{"application/x-www-form-urlencoded", MultipartTypeError::NotMultipart},
        Refused{"multipart/form-data", MultipartTypeError::NoBoundary}}) {
    const auto refused = collect_form(convert_spec(), r.content_type);
    ASSERT_FALSE(refused) << r.content_type;
    EXPECT_EQ(refused.error(), r.error) << r.content_type;
  }
  // Refused requests must not have created any spool file.
  EXPECT_TRUE(entries(spool_).empty());
}

// release() hands the path out, so the file outlives the Form and the test deletes it itself.
TEST_F(FormCollectorTest, ReleasedSpoolFileStays) {
  fs::path kept;
  {
    Form form = collect(multipart_body(BOUNDARY, {file_part("file", "keep me")}));
    kept = form.file("file")->release();
  }
  EXPECT_EQ(read_file(kept), "keep me");
  fs::remove(kept);
}

// Cuts at a third of the body, 100 bytes before its end and at its end; in each case the collector
// is destroyed without finish and every spool file must go.
TEST_F(FormCollectorTest, DestroyedMidUploadLeavesNothing) {
  const std::string body = multipart_body(
      BOUNDARY, {file_part("file", "first upload"), file_part("file", std::string(50000, 'z'))});
  for (std::size_t cut : {body.size() / 3, body.size() - 100, body.size()}) {
    {
      FormCollector collector(convert_spec(), BOUNDARY, spool_);
      collector.feed(std::string_view(body).substr(0, cut));
      EXPECT_FALSE(entries(spool_).empty());
      // A move (the HTTP layer keeps the collector in an optional) keeps the files with it.
      FormCollector moved(std::move(collector));
    }
    // Checked after both the moved-from and the moved-to collector are destroyed.
    EXPECT_TRUE(entries(spool_).empty()) << "cut at " << cut;
  }
}

// The spool directory does not exist, so no file can be made; the upload is still reported,
// incomplete, with size() counting the five bytes received.
TEST_F(FormCollectorTest, SpoolDirectoryMissingMarksTheUploadIncomplete) {
  FormCollector collector(convert_spec(), BOUNDARY, spool_ / "missing");
  collector.feed(multipart_body(BOUNDARY, {file_part("file", "12345")}));
  const Form form = std::move(collector).finish();
  const SpooledFile* f = form.file("file");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->complete());
  EXPECT_EQ(f->size(), 5u);
}

// A full disk, played by the file-size limit: the upload is marked incomplete,
// its size still counts every byte, and its space is given back.
TEST_F(FormCollectorTest, WriteFailureMarksTheUploadIncomplete) {
  // 200000 bytes against a 65536-byte file-size limit, so writes fail partway through the upload.
  const std::string content(200000, 'd');
  const std::string body =
      multipart_body(BOUNDARY, {file_part("file", content), text_part("format", "ogg")});

  // SIGXFSZ is ignored so that writing past RLIMIT_FSIZE fails with an error instead of ending the
  // process.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 65536;
  // Only the soft limit is lowered; the hard limit stays, so restoring the saved limits later
  // succeeds.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  FormCollector collector(convert_spec(), BOUNDARY, spool_);
  // Random pieces of 1 to 300 bytes (seed 3), so the limit is hit in the middle of a write
  // sequence.
  test::feed_in_chunks(body, test::chunkings()[5], 3,
                       [&](std::string_view c) { collector.feed(c); });
  Form form = std::move(collector).finish();

  // Limits and the handler are restored before any assertion on the result, since a failed ASSERT
  // returns early.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old, nullptr), 0);

  const SpooledFile* f = form.file("file");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->complete());
  EXPECT_EQ(f->size(), content.size());
  // The failed file is emptied on disk, while size() still counts every byte received.
  EXPECT_EQ(fs::file_size(f->path()), 0u);
  // A text field after the failed upload is still parsed.
  EXPECT_EQ(form.text("format"), "ogg");
}

}  // namespace
}  // namespace korvella::forms
