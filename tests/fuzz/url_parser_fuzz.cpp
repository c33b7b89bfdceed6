// Any text a user may type as a YouTube address: the WHATWG URL parser, the
// form-urlencoded decoder and extract_video_id, plus the lookup routes'
// query reader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "text/unicode_text.hpp"
#include "url/form_urlencoded.hpp"
#include "url/url.hpp"
#include "youtube/url_query.hpp"
#include "youtube/video_id.hpp"

namespace {

using namespace korvella;

bool same_url(const url::Url& a, const url::Url& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password &&
         a.host == b.host && a.port == b.port && a.path == b.path &&
         a.opaque_path == b.opaque_path && a.query == b.query && a.fragment == b.fragment;
}

bool is_video_id(std::string_view id) {
  if (id.size() != 11) return false;
  for (char c : id)
    if (!test::is_ascii_letter_or_digit(c) && c != '-' && c != '_') return false;
  return true;
}

void check_url(const url::Url& u) {
  FUZZ_CHECK(!u.scheme.empty());
  FUZZ_CHECK(u.scheme[0] >= 'a' && u.scheme[0] <= 'z');
  for (char c : u.scheme)
    FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.');
  if (url::is_special_scheme(u.scheme)) {
    FUZZ_CHECK(u.host.has_value());
    FUZZ_CHECK(!u.opaque_path);
    if (u.scheme != "file") FUZZ_CHECK(!u.host->empty());
  }
  if (u.opaque_path) FUZZ_CHECK(!u.host.has_value());
  if (!u.opaque_path && u.host) FUZZ_CHECK(u.path.empty() || u.path.front() == '/');
  if (u.port) {
    FUZZ_CHECK(u.host && !u.host->empty());
    if (u.scheme == "http" || u.scheme == "ws") FUZZ_CHECK(*u.port != 80);
    if (u.scheme == "https" || u.scheme == "wss") FUZZ_CHECK(*u.port != 443);
    if (u.scheme == "ftp") FUZZ_CHECK(*u.port != 21);
  }
  if (u.host) {
    for (char c : *u.host) FUZZ_CHECK(c > 0x20 && c < 0x7f);
    if (u.host->find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
      FUZZ_CHECK(!url::is_special_scheme(u.scheme));  // domains are lower-case
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto parsed = url::parse_url(input);
  const auto id = youtube::extract_video_id(input);
  if (id) FUZZ_CHECK(is_video_id(*id));

  // Blanks and controls around the text never matter.
  const std::string padded = " \t\x01" + std::string(input) + "\n \x1f";
  const auto reparsed_padded = url::parse_url(padded);
  FUZZ_CHECK(parsed.has_value() == reparsed_padded.has_value());
  if (parsed) FUZZ_CHECK(same_url(*parsed, *reparsed_padded));
  FUZZ_CHECK(youtube::extract_video_id(padded) == id);

  if (parsed) {
    check_url(*parsed);
    const std::string href = parsed->href();
    // Serialised: printable ASCII only, everything else escaped.
    for (char c : href) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
    // Idempotent: the serialised URL parses back to the same URL.
    const auto again = url::parse_url(href);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(same_url(*parsed, *again));
    FUZZ_CHECK(again->href() == href);
    // The id depends on the parsed URL only.
    FUZZ_CHECK(youtube::extract_video_id(href) == id);
    if (parsed->query)
      for (const auto& [name, value] : url::parse_form_urlencoded(*parsed->query))
        FUZZ_CHECK(text::is_valid_utf8(name) && text::is_valid_utf8(value));
  } else {
    FUZZ_CHECK(!id);
  }

  // The same text as a raw query string of the lookup routes.
  for (const auto& [name, value] : url::parse_form_urlencoded(input))
    FUZZ_CHECK(text::is_valid_utf8(name) && text::is_valid_utf8(value));
  const auto query = youtube::extract_url_query(input);
  if (query) {
    FUZZ_CHECK(text::is_valid_utf8(query->url));
    if (const auto qid = youtube::extract_video_id(query->url)) FUZZ_CHECK(is_video_id(*qid));
  } else {
    FUZZ_CHECK(!query.error().empty());
  }
  return 0;
}
