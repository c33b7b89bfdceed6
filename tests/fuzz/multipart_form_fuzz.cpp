// A multipart body as a client may send it, cut into chunks wherever the
// input says. The parser's events and the gathered form must not depend on
// the cuts, the parser must hold no more than a short tail between feeds,
// and no spool file may outlive its form.
//
// Input: one byte choosing the boundary, one byte n (taken modulo 16), n
// two-byte cut offsets, then the body.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forms/form_collector.hpp"
#include "forms/multipart.hpp"
#include "fuzz_check.hpp"
#include "text/ascii.hpp"
#include "text/unicode_text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvella;

// The index is data[0] % 4; the last boundary is seventy characters long, the most that
// check_boundary_of accepts from multipart_boundary, and "x y" carries an inner space.
constexpr std::array<std::string_view, 4> BOUNDARIES{
    "B", "----formBoundary0123", "x y",
    "0123456789012345678901234567890123456789012345678901234567890123456789"};

// Three text fields and two file fields; check_form_against_events starts each text field at its
// default_text, so a body that never sends "bitrate" must still yield "192".
const forms::FormSpec& spec() {
  static const forms::FormSpec s{{"file", forms::FieldKind::File, ""},
                                 {"format", forms::FieldKind::Text, ""},
                                 {"bitrate", forms::FieldKind::Text, "192"},
                                 {"url", forms::FieldKind::Text, ""},
                                 {"extra", forms::FieldKind::File, ""}};
  return s;
}

// Made once with mkdtemp, so every run in the process spools into the same private directory,
// which the emptiness checks after each collector rely on; failing to create it aborts.
const fs::path& spool_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "korvella-fuzz-spool-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    const fs::path p = tmpl;
    // Leave nothing behind when the fuzzer ends normally.
    std::atexit([] {
      // The error_code overload keeps a failed removal at exit from throwing.
      std::error_code ignored;
      fs::remove_all(spool_dir(), ignored);
    });
    return p;
  }();
  return dir;
}

// The parser's events with adjacent data merged, for comparing cuttings.
using Events = std::vector<std::pair<char, std::string>>;

// Any callback after on_form_end or on_error fails a check, so the parser must report exactly one
// ending.
struct Recorder final : forms::MultipartSink {
  Events events;
  bool ended = false;
  void on_part_begin(const forms::PartHeaders& h) override {
    FUZZ_CHECK(!ended);
    FUZZ_CHECK(h.media_type == text::ascii_lowercase(h.media_type));
    events.emplace_back('B', h.name.value_or("<none>") + "\n" + h.filename.value_or("<none>") +
                                 "\n" + h.media_type + "\n" + h.charset.value_or("<none>"));
  }
  void on_part_data(std::string_view bytes) override {
    FUZZ_CHECK(!ended);
    FUZZ_CHECK(!bytes.empty());
    // Consecutive data callbacks go into one 'D' entry, so a part delivered in one piece and one
    // delivered byte by byte record the same events.
    if (events.empty() || events.back().first != 'D') events.emplace_back('D', "");
    events.back().second.append(bytes);
  }
  void on_part_end() override {
    FUZZ_CHECK(!ended);
    events.emplace_back('E', "");
  }
  void on_form_end() override {
    FUZZ_CHECK(!ended);
    ended = true;
    events.emplace_back('F', "");
  }
  void on_error(forms::MultipartError e) override {
    FUZZ_CHECK(!ended);
    ended = true;
    events.emplace_back('X', std::string(to_string(e)));
  }
};

using Cuts = std::vector<std::size_t>;

// Feeds `body` cut at `cuts` (sorted offsets); checks the held tail after
// every feed.
template <typename Feed>
void feed_cut(std::string_view body, const Cuts& cuts, Feed&& feed) {
  // Cuts at or before the previous one, or at or past the end, are skipped: for a 10-byte body and
  // cuts {0, 3, 3, 12} the chunks are [0,3) and [3,10). An empty body feeds nothing.
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    if (cut <= from || cut >= body.size()) continue;
    feed(body.substr(from, cut - from));
    from = cut;
  }
  if (from < body.size()) feed(body.substr(from));
}

Events run_parser(std::string_view boundary, std::string_view body, const Cuts& cuts) {
  forms::MultipartParser parser(boundary);
  Recorder sink;
  // A header block in progress, or a delimiter followed by its blanks.
  const std::size_t bound =
      forms::MAX_PART_HEADER_BYTES + forms::MAX_BOUNDARY_PADDING + boundary.size() + 8;
  feed_cut(body, cuts, [&](std::string_view chunk) {
    parser.feed(chunk, sink);
    // Whatever the cutting, the parser may keep only the tail it cannot yet decide on, never a
    // growing part body.
    FUZZ_CHECK(parser.buffered_bytes() <= bound);
    // done() must flip in the same feed in which the sink saw the form end or an error.
    FUZZ_CHECK(parser.done() == sink.ended);
  });
  // finish must close the form even when the body stops mid-part or before any delimiter.
  parser.finish(sink);
  FUZZ_CHECK(sink.ended);
  FUZZ_CHECK(parser.done());
  return sink.events;
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct FileResult {
  std::uint64_t size;
  bool complete;
  std::string content;
  bool operator==(const FileResult&) const = default;
};
struct FormResult {
  std::map<std::string, std::string, std::less<>> texts;
  std::map<std::string, FileResult, std::less<>> files;
  std::optional<forms::MultipartError> error;
  bool operator==(const FormResult&) const = default;
};

FormResult run_collector(std::string_view boundary, std::string_view body, const Cuts& cuts) {
  FormResult result;
  {
    // The inner scope destroys the form and the collector before the spool directory is checked
    // for leftovers.
    forms::FormCollector collector(spec(), std::string(boundary), spool_dir());
    feed_cut(body, cuts, [&](std::string_view chunk) { collector.feed(chunk); });
    forms::Form form = std::move(collector).finish();
    result.error = collector.error();
    // Text fields always appear in texts, filled from their defaults if not sent; file fields
    // never do.
    for (const auto& field : spec()) {
      if (field.kind == forms::FieldKind::Text)
        FUZZ_CHECK(form.texts.contains(field.name));
      else
        FUZZ_CHECK(!form.texts.contains(field.name));
    }
    result.texts = form.texts;
    for (const auto& [text_name, value] : form.texts) FUZZ_CHECK(text::is_valid_utf8(value));
    for (const auto& entry : form.files) {
      const std::string& name = entry.first;
      const forms::SpooledFile& file = entry.second;
      FUZZ_CHECK(std::any_of(spec().begin(), spec().end(), [&](const forms::FieldSpec& f) {
        return f.name == name && f.kind == forms::FieldKind::File;
      }));
      FUZZ_CHECK(!file.path().empty());
      struct stat st {};
      FUZZ_CHECK(::stat(file.path().c_str(), &st) == 0);
      // Spool files must be readable and writable by the owner alone.
      FUZZ_CHECK((st.st_mode & 0777) == 0600);
      std::string content = read_whole(file.path());
      // A file cut off by an error may hold fewer bytes than size() reports, so the sizes are
      // compared only for complete files.
      if (file.complete()) FUZZ_CHECK(content.size() == file.size());
      result.files.emplace(name, FileResult{file.size(), file.complete(), std::move(content)});
    }
  }
  // The form and the collector are gone: so must be every spool file.
  FUZZ_CHECK(fs::is_empty(spool_dir()));
  return result;
}

// Without finishing: a client gone in the middle of the body.
void run_abandoned(std::string_view boundary, std::string_view body, const Cuts& cuts) {
  {
    forms::FormCollector collector(spec(), std::string(boundary), spool_dir());
    feed_cut(body, cuts, [&](std::string_view chunk) { collector.feed(chunk); });
    // Destroying both the moved-from and the moved-to collector without finish must still remove
    // every spool file.
    forms::FormCollector moved(std::move(collector));
  }
  FUZZ_CHECK(fs::is_empty(spool_dir()));
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find('\n');
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// What the form must hold, worked out from the parser's events alone.
void check_form_against_events(const Events& events, const FormResult& form) {
  std::map<std::string, std::string, std::less<>> texts;
  std::map<std::string, std::string, std::less<>> files;
  for (const auto& field : spec())
    if (field.kind == forms::FieldKind::Text) texts.emplace(field.name, field.default_text);
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].first != 'B') continue;
    const auto header = split_lines(events[i].second);
    FUZZ_CHECK(header.size() == 4);
    // A part without a name becomes the empty name, which matches no field in spec(), so its data
    // is dropped.
    const std::string name = header[0] == "<none>" ? std::string() : std::string(header[0]);
    const auto field = std::find_if(spec().begin(), spec().end(),
                                    [&](const forms::FieldSpec& f) { return f.name == name; });
    std::string data;
    std::size_t j = i + 1;
    // Because Recorder merges data, a part has at most one 'D' entry right after its 'B'.
    if (j < events.size() && events[j].first == 'D') data = events[j++].second;
    FUZZ_CHECK(j < events.size());
    // Anything but 'E' here, an error or the form end, means the part was cut off.
    const bool ended = events[j].first == 'E';
    if (!ended) data.clear();  // cut off: the field is left empty
    if (field == spec().end()) continue;
    if (field->kind == forms::FieldKind::Text) {
      const std::optional<std::string_view> charset =
          header[3] == "<none>" ? std::nullopt : std::optional<std::string_view>(header[3]);
      // insert_or_assign makes the last part with a given name win, for text and file fields
      // alike.
      texts.insert_or_assign(name, decode_text(data, forms::encoding_for_label(charset)));
    } else {
      files.insert_or_assign(name, data);
    }
  }
  FUZZ_CHECK(form.texts == texts);
  FUZZ_CHECK(form.files.size() == files.size());
  for (const auto& [name, content] : files) {
    const auto it = form.files.find(name);
    FUZZ_CHECK(it != form.files.end());
    FUZZ_CHECK(it->second.size == content.size());
    // The spool directory is private and has room: every write succeeds.
    FUZZ_CHECK(it->second.complete);
    FUZZ_CHECK(it->second.content == content);
  }
}

// Whatever the input gives as a Content-Type must yield a boundary that is well formed or none,
// and lowercase non-empty parameter names.
void check_boundary_of(std::string_view content_type) {
  const auto result = forms::multipart_boundary(content_type);
  if (result) {
    // A boundary is one to seventy characters from the listed set and does not end in a space.
    FUZZ_CHECK(!result->empty() && result->size() <= 70 && result->back() != ' ');
    for (char c : *result)
      FUZZ_CHECK(test::is_ascii_letter_or_digit(c) ||
                 std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos);
  }
  const forms::HeaderValue parsed = forms::parse_header_value(content_type);
  for (const auto& [name, value] : parsed.params) {
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(name == text::ascii_lowercase(name));
  }
}

}  // namespace

// Layout: boundary selector, cut count, the cuts, then the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view boundary = BOUNDARIES[data[0] % BOUNDARIES.size()];
  const std::size_t n = data[1] % 16;
  // Too few bytes for the announced cuts: the input is skipped.
  if (size < 2 + 2 * n) return 0;
  Cuts cuts;
  for (std::size_t i = 0; i < n; ++i)
    cuts.push_back(std::size_t(data[2 + 2 * i]) << 8 | data[3 + 2 * i]);
  std::sort(cuts.begin(), cuts.end());
  const std::string_view body(reinterpret_cast<const char*>(data) + 2 + 2 * n, size - 2 - 2 * n);

  Cuts whole;
  Cuts every_byte;
  // Cutting at every position from 1 to size - 1 feeds one byte at a time; larger bodies skip it
  // for speed.
  if (body.size() <= 1024)
    for (std::size_t i = 1; i < body.size(); ++i) every_byte.push_back(i);

  // With no cuts the body goes in one feed; that run is the reference the others must equal.
  const Events events = run_parser(boundary, body, whole);
  FUZZ_CHECK(run_parser(boundary, body, cuts) == events);
  if (!every_byte.empty()) FUZZ_CHECK(run_parser(boundary, body, every_byte) == events);

  const FormResult form = run_collector(boundary, body, whole);
  FUZZ_CHECK(run_collector(boundary, body, cuts) == form);
  // Spooling byte by byte is slow; short bodies show the same faults.
  if (!every_byte.empty() && body.size() <= 256)
    FUZZ_CHECK(run_collector(boundary, body, every_byte) == form);
  // Done after the finished runs, each of which has already left the spool directory empty.
  run_abandoned(boundary, body, cuts);
  check_form_against_events(events, form);
  // The collector reports an error exactly when the parser ended on one.
  FUZZ_CHECK(form.error.has_value() == (events.back().first == 'X'));

  // The body's first line doubles as a Content-Type value for the header parsing checks.
  check_boundary_of(body.substr(0, body.find('\n')));
  return 0;
}
