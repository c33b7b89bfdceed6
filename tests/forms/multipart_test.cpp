/*
 * Tests MultipartParser, a push parser fed pieces through feed(bytes, sink) and closed with
 * finish(sink). It reports to a MultipartSink: part begin with parsed headers, non-empty data
 * pieces, part end, then form end or an error. Recorder turns those calls into one string, so a
 * table of bodies is checked under every chunking and several seeds, proving the events do not
 * depend on where pieces are cut. Other tests check the padding limit, input after the closing
 * boundary, bounded buffering with large content, and multipart_boundary's reading of a
 * Content-Type.
 */
#include "forms/multipart.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "forms/chunked_feed.hpp"

namespace korvella::forms {

// For the failure messages of boundary results.
std::ostream& operator<<(std::ostream& os, MultipartTypeError error) {
  // Only these two enumerators are used here, so any value other than NotMultipart prints as
  // NoBoundary.
  return os << (error == MultipartTypeError::NotMultipart ? "NotMultipart" : "NoBoundary");
}

namespace {

using test::chunkings;
using test::feed_in_chunks;

// Writes the events as one line of text, so that two feeds of the same body
// compare equal however it was cut. The content of a part cut off by an error
// is not part of the record: how much of it came through depends on the cuts.
class Recorder : public MultipartSink {
 public:
  std::string log;

  // Logs "[name=… filename=… type=… charset=…]" at a part's start and "{content}" at its end;
  // content is kept aside until then, so a part cut off by an error logs "{cut}" rather than
  // however many bytes arrived.
  void on_part_begin(const PartHeaders& h) override {
    log += "[";
    log += h.name ? "name=" + *h.name : "noname";
    if (h.filename) log += " filename=" + *h.filename;
    if (!h.media_type.empty()) log += " type=" + h.media_type;
    if (h.charset) log += " charset=" + *h.charset;
    log += "]";
    content_.clear();
    open_ = true;
  }
  void on_part_data(std::string_view bytes) override {
    EXPECT_TRUE(open_);
    // Data must arrive only inside a part and never as an empty piece.
    EXPECT_FALSE(bytes.empty());
    content_.append(bytes);
  }
  void on_part_end() override {
    log += "{" + content_ + "}";
    open_ = false;
  }
  void on_form_end() override {
    EXPECT_FALSE(open_);
    log += "END";
  }
  void on_error(MultipartError e) override {
    // An error while a part is open stands in the log where that part's content would be.
    if (open_) log += "{cut}";
    log += "ERROR:" + std::string(to_string(e));
    open_ = false;
  }

 private:
  std::string content_;
  bool open_ = false;
};

// A fresh parser and recorder per call; finish is always called once the whole body is fed.
std::string parse_all(std::string_view boundary, std::string_view body,
                      const test::Chunking& chunking, unsigned seed) {
  MultipartParser parser(boundary);
  Recorder rec;
  feed_in_chunks(body, chunking, seed, [&](std::string_view c) { parser.feed(c, rec); });
  parser.finish(rec);
  return rec.log;
}

struct BodyCase {
  const char* label;
  std::string body;
  std::string expected;
};

const std::string CD = "Content-Disposition: form-data; ";
// The boundary as a header would give it; bodies write it after two dashes.
const std::string B = "XyZ";

// From the cases: a delimiter counts only at the body's start or after CRLF, and that CRLF is not
// content; spaces and tabs may pad a boundary line; preamble and epilogue are dropped; header and
// parameter names ignore case; the media type is lower-cased, the charset kept as sent; the first
// Content-Disposition wins.
std::vector<BodyCase> body_cases() {
  const std::string trunc = "ERROR:" + std::string(to_string(MultipartError::Truncated));
  const std::string malformed = "ERROR:" + std::string(to_string(MultipartError::MalformedHeader));
  return {
      {"two parts",
       "--XyZ\r\n" + CD + "name=\"a\"\r\n\r\none\r\n--XyZ\r\n" + CD +
           "name=\"b\"\r\n\r\ntwo\r\n--XyZ--\r\n",
       "[name=a]{one}[name=b]{two}END"},
      {"preamble and epilogue",
       "This is a preamble.\r\n--XyZ\r\n" + CD +
           "name=\"a\"\r\n\r\none\r\n--XyZ--\r\nepilogue --XyZ\r\n",
       "[name=a]{one}END"},
      {"boundary text inside the preamble not at a line start",
       "pre--XyZ\r\nstill preamble\r\n--XyZ\r\n" + CD + "name=\"a\"\r\n\r\nx\r\n--XyZ--",
       "[name=a]{x}END"},
      {"no CRLF after the closing boundary", "--XyZ\r\n" + CD + "name=\"a\"\r\n\r\nx\r\n--XyZ--",
       "[name=a]{x}END"},
      {"empty form", "--XyZ--\r\n", "END"},
      {"empty content", "--XyZ\r\n" + CD + "name=\"a\"\r\n\r\n\r\n--XyZ--\r\n", "[name=a]{}END"},
      {"content that is one CRLF", "--XyZ\r\n" + CD + "name=\"a\"\r\n\r\n\r\n\r\n--XyZ--\r\n",
       "[name=a]{\r\n}END"},
      {"CR right before the delimiter", "--XyZ\r\n" + CD + "name=\"a\"\r\n\r\nab\r\r\n--XyZ--\r\n",
       "[name=a]{ab\r}END"},
      {"boundary-like text inside content",
       "--XyZ\r\n" + CD +
           "name=\"a\"\r\n\r\n--XyZ\r\n\r\n--Xy\r\n--XyZX\r\n--XyZ-x\r\n--XyZ \tz\r\n--XyZ\r\r\n--XyZ--\r\n",
       "[name=a]{--XyZ\r\n\r\n--Xy\r\n--XyZX\r\n--XyZ-x\r\n--XyZ \tz\r\n--XyZ\r}END"},
      {"transport padding after boundaries",
       "--XyZ \t \r\n" + CD + "name=\"a\"\r\n\r\nx\r\n--XyZ  \r\n" + CD +
           "name=\"b\"\r\n\r\ny\r\n--XyZ--  \r\n",
       "[name=a]{x}[name=b]{y}END"},
      {"quoted names with escapes and separators",
       "--XyZ\r\n" + CD +
           "name=\"a\\\"b\\\\c\"; filename=\"x;y=\\\"z\\\".txt\"\r\n\r\n1\r\n--XyZ--",
       "[name=a\"b\\c filename=x;y=\"z\".txt]{1}END"},
      {"unquoted name, other case in header and parameter names",
       "--XyZ\r\nCONTENT-DISPOSITION: form-data; NAME=format ; FileName=song.flac\r\n\r\nmp3\r\n--XyZ--",
       "[name=format filename=song.flac]{mp3}END"},
      {"filename does not stand in for name",
       "--XyZ\r\n" + CD + "filename=\"name.txt\"\r\n\r\nx\r\n--XyZ--",
       "[noname filename=name.txt]{x}END"},
      {"part without headers", "--XyZ\r\n\r\nbare\r\n--XyZ--", "[noname]{bare}END"},
      {"empty name is a name", "--XyZ\r\n" + CD + "name=\"\"\r\n\r\nv\r\n--XyZ--", "[name=]{v}END"},
      {"content type and charset",
       "--XyZ\r\n" + CD +
           "name=\"t\"\r\nContent-Type: Text/Plain; Charset=\"ISO-8859-1\"\r\n\r\n\xE9\r\n--XyZ--",
       "[name=t type=text/plain charset=ISO-8859-1]{\xE9}END"},
      {"folded header line",
       "--XyZ\r\nContent-Disposition: form-data;\r\n\tname=\"folded\"\r\n\r\nv\r\n--XyZ--",
       "[name=folded]{v}END"},
      {"first Content-Disposition counts",
       "--XyZ\r\n" + CD + "name=\"first\"\r\n" + CD + "name=\"second\"\r\n\r\nv\r\n--XyZ--",
       "[name=first]{v}END"},
      {"unterminated quoted name runs to the end",
       "--XyZ\r\n" + CD + "name=\"open; x=1\r\n\r\nv\r\n--XyZ--", "[name=open; x=1]{v}END"},
      {"binary content with NULs",
       std::string("--XyZ\r\n") + CD + "name=\"f\"\r\n\r\n" + std::string("\0\r\0\n-", 5) +
           "\r\n--XyZ--",
       "[name=f]{" + std::string("\0\r\0\n-", 5) + "}END"},
      // Read errors.
      {"empty body", "", trunc},
      {"no boundary at all", "just some text\r\n", trunc},
      {"boundary followed by junk only", "--XyZjunk\r\n", trunc},
      {"body ends inside content", "--XyZ\r\n" + CD + "name=\"a\"\r\n\r\npartial content",
       "[name=a]{cut}" + trunc},
      {"body ends inside the delimiter", "--XyZ\r\n" + CD + "name=\"a\"\r\n\r\nx\r\n--Xy",
       "[name=a]{cut}" + trunc},
      {"body ends after a delimiter", "--XyZ\r\n" + CD + "name=\"a\"\r\n\r\nx\r\n--XyZ\r\n",
       "[name=a]{x}" + trunc},
      {"body ends inside headers", "--XyZ\r\n" + CD + "name=\"a\"", trunc},
      {"header line without colon", "--XyZ\r\nnot a header\r\n\r\nx\r\n--XyZ--", malformed},
      {"header name with a space", "--XyZ\r\nBad Name: x\r\n\r\nx\r\n--XyZ--", malformed},
      {"bare LF inside headers", "--XyZ\r\n" + CD + "name=\"a\"\nX-More: y\r\n\r\nx\r\n--XyZ--",
       malformed},
      {"folded line without a header before it", "--XyZ\r\n continued\r\n\r\nx\r\n--XyZ--",
       malformed},
      {"error after a complete part",
       "--XyZ\r\n" + CD + "name=\"a\"\r\n\r\nok\r\n--XyZ\r\nbroken\r\n\r\nx\r\n--XyZ--",
       "[name=a]{ok}" + malformed},
      {"headers too large",
       "--XyZ\r\nX-Long: " + std::string(MAX_PART_HEADER_BYTES, 'h') + "\r\n\r\nx\r\n--XyZ--",
       "ERROR:" + std::string(to_string(MultipartError::HeadersTooLarge))},
      {"padding too long",
       "--XyZ\r\n" + CD + "name=\"a\"\r\n\r\nx\r\n--XyZ" +
           std::string(MAX_BOUNDARY_PADDING + 1, ' ') + "\r\n",
       "[name=a]{cut}ERROR:" + std::string(to_string(MultipartError::PaddingTooLong))},
  };
}

// Every case runs under six chunkings and three seeds; the seed changes the cuts only for the
// random chunkings.
TEST(MultipartParser, BodiesGiveTheSameEventsHoweverTheyAreCut) {
  for (const auto& c : body_cases()) {
    for (const auto& chunking : test::chunkings()) {
      for (unsigned seed = 1; seed <= 3; ++seed) {
        EXPECT_EQ(parse_all(B, c.body, chunking, seed), c.expected)
            << c.label << " / chunks " << chunking.label << " / seed " << seed;
      }
    }
  }
}

// Exactly MAX_BOUNDARY_PADDING tabs still pass; the table's "padding too long" case uses one more.
TEST(MultipartParser, PaddingUpToTheLimitIsAccepted) {
  const std::string body = "--XyZ" + std::string(MAX_BOUNDARY_PADDING, '\t') + "\r\n" + CD +
                           "name=\"a\"\r\n\r\nx\r\n--XyZ--";
  EXPECT_EQ(parse_all(B, body, test::chunkings()[0], 1), "[name=a]{x}END");
}

// After the closing delimiter done() is true, and a later feed, even of a whole second form, adds
// no events.
TEST(MultipartParser, InputAfterTheEndIsIgnored) {
  MultipartParser parser(B);
  Recorder rec;
  parser.feed("--XyZ\r\n" + CD + "name=\"a\"\r\n\r\nx\r\n--XyZ--", rec);
  EXPECT_TRUE(parser.done());
  parser.feed("\r\n--XyZ\r\n" + CD + "name=\"b\"\r\n\r\ny\r\n--XyZ--", rec);
  parser.finish(rec);
  EXPECT_EQ(rec.log, "[name=a]{x}END");
}

// Large binary content full of CRLF and dashes comes through unchanged, and
// the parser holds no more than a boundary's length between feeds.
TEST(MultipartParser, LargeContentStreamsThroughABoundedBuffer) {
  // Content is 3 MiB of random bytes from seed 42.
  const std::string boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
  std::string content = test::random_bytes(3 << 20, 42);
  // Sprinkle near-boundaries into the content.
  for (std::size_t at = 1000; at + 64 < content.size(); at += 7919)
    content.replace(at, 40, "\r\n--" + boundary.substr(0, 20 + at % 17));
  const std::string body = test::multipart_body(boundary, {test::file_part("file", content)});

  // Chunk sizes 64 KiB, 4093 and 1 MiB; the odd size cuts across the near-boundaries at changing
  // offsets.
  for (std::size_t chunk : {std::size_t(1) << 16, std::size_t(4093), std::size_t(1) << 20}) {
    struct Sink : MultipartSink {
      std::string got;
      int ends = 0;
      void on_part_begin(const PartHeaders&) override {}
      void on_part_data(std::string_view b) override { got.append(b); }
      void on_part_end() override { ++ends; }
      void on_form_end() override { ++ends; }
      void on_error(MultipartError) override { ADD_FAILURE() << "error"; }
    } sink;
    MultipartParser parser(boundary);
    std::size_t max_held = 0;
    for (std::size_t at = 0; at < body.size(); at += chunk) {
      parser.feed(std::string_view(body).substr(at, chunk), sink);
      max_held = std::max(max_held, parser.buffered_bytes());
    }
    parser.finish(sink);
    // Two ends: one part end and the form end.
    EXPECT_EQ(sink.ends, 2);
    EXPECT_TRUE(sink.got == content) << "content differs, chunk " << chunk;
    // After each feed, the bytes held stay under the boundary's length plus 8, however large the
    // chunk.
    EXPECT_LT(max_held, boundary.size() + 8) << "chunk " << chunk;
  }
}

// The media type must be exactly multipart/form-data, ignoring case, with spaces allowed around
// ';'. The boundary parameter name ignores case, and its value may be quoted. The value must be 1
// to 70 characters. Empty, 71 characters, a trailing space, a stray quote or a CR/LF each give
// NoBoundary.
TEST(MultipartBoundary, ContentTypes) {
  struct Case {
    std::string content_type;
    Result<std::string, MultipartTypeError> expected;
  };
  using E = MultipartTypeError;
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryabc123",
       std::string("----WebKitFormBoundaryabc123")},
      {"Multipart/Form-Data;boundary=\"quoted boundary\"", std::string("quoted boundary")},
      {"multipart/form-data ; charset=utf-8; BOUNDARY=x", std::string("x")},
      {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
      {"multipart/form-data; boundary=\"'()+_,-./:=? a\"", std::string("'()+_,-./:=? a")},
      {"", E::NotMultipart},
      {"application/x-www-form-urlencoded", E::NotMultipart},
      {"multipart/mixed; boundary=x", E::NotMultipart},
      {"multipart/form-data-x; boundary=x", E::NotMultipart},
      {"multipart/form-data", E::NoBoundary},
      {"multipart/form-data; boundary=", E::NoBoundary},
      {"multipart/form-data; boundary=\"\"", E::NoBoundary},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), E::NoBoundary},
      {"multipart/form-data; boundary=\"ends in space \"", E::NoBoundary},
      {"multipart/form-data; boundary=semi\"quote", E::NoBoundary},
      {"multipart/form-data; boundary=\"a\r\nb\"", E::NoBoundary},
  };
  for (const auto& c : cases)
    EXPECT_EQ(multipart_boundary(c.content_type), c.expected) << c.content_type;
}

}  // namespace
}  // namespace korvella::forms
