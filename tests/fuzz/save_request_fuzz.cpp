// The /save body and its Content-Type as a client may send them. The
// verdict is checked against a second reading of the same text with the
// library's DOM parser: 415 for a type that is no JSON type, else 400 for
// text that is no JSON, else 422 for the wrong shape, else both strings.
//
// Input: one byte choosing the Content-Type (values 6 and 7: the first line
// of the rest is the Content-Type), then the body.
#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "routes/save_request.hpp"
#include "text/ascii.hpp"
#include "text/unicode_text.hpp"

namespace {

using json = nlohmann::json;
using namespace korvella;

constexpr std::array<std::optional<std::string_view>, 6> CONTENT_TYPES{
    "application/json",         "application/json; charset=utf-8",
    "Application/Problem+JSON", "text/plain",
    "application/jsonx",        std::nullopt};

bool is_tchar(char c) {
  return test::is_ascii_letter_or_digit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// type "/" subtype, both tokens, before any ";", blanks around allowed.
bool model_json_type(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  const auto slash = value.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == value.size()) return false;
  for (std::size_t i = 0; i < value.size(); ++i)
    if (i != slash && !is_tchar(value[i])) return false;
  const std::string lower = text::ascii_lowercase(value);
  if (!lower.starts_with("application/")) return false;
  const std::string_view subtype = std::string_view(lower).substr(12);
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

// How often each of the two keys occurs directly in the top-level object.
struct KeyCount {
  int download_id = 0;
  int path = 0;
};

std::optional<json> parse_counting(std::string_view body, KeyCount& count) {
  json::parser_callback_t callback = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (key == "downloadId") ++count.download_id;
      if (key == "path") ++count.path;
    }
    return true;
  };
  json doc = json::parse(body, callback, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::optional<std::string_view> content_type;
  if (data[0] % 8 < CONTENT_TYPES.size()) {
    content_type = CONTENT_TYPES[data[0] % 8];
  } else {
    const auto eol = rest.find('\n');
    content_type = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
  }
  const std::string_view body = rest;

  if (content_type)
    FUZZ_CHECK(routes::is_json_media_type(*content_type) == model_json_type(*content_type));
  const auto verdict = routes::extract_save_request(content_type, body);

  if (!content_type || !model_json_type(*content_type)) {
    FUZZ_CHECK(!verdict && verdict.error().status == 415);
    return 0;
  }

  KeyCount count;
  const auto doc = parse_counting(body, count);
  if (!verdict) {
    const routes::BodyRejection rejection = verdict.error();
    FUZZ_CHECK(!rejection.reason.empty());
    // The reason goes out as text/plain; charset=utf-8.
    FUZZ_CHECK(text::is_valid_utf8(rejection.reason));
    FUZZ_CHECK(rejection.status == (doc ? 422u : 400u));
    if (doc && doc->is_object() && count.download_id == 1 && count.path == 1)
      FUZZ_CHECK(!(*doc)["downloadId"].is_string() || !(*doc)["path"].is_string());
    if (doc && doc->is_array() && doc->size() == 2)
      FUZZ_CHECK(!(*doc)[0].is_string() || !(*doc)[1].is_string());
    return 0;
  }

  const routes::SaveRequest& accepted = *verdict;
  FUZZ_CHECK(doc.has_value());
  FUZZ_CHECK(text::is_valid_utf8(accepted.download_id) && text::is_valid_utf8(accepted.path));
  if (doc->is_object()) {
    FUZZ_CHECK(count.download_id == 1 && count.path == 1);
    FUZZ_CHECK((*doc)["downloadId"] == accepted.download_id);
    FUZZ_CHECK((*doc)["path"] == accepted.path);
  } else {
    FUZZ_CHECK(doc->is_array() && doc->size() == 2);
    FUZZ_CHECK((*doc)[0] == accepted.download_id);
    FUZZ_CHECK((*doc)[1] == accepted.path);
  }
  return 0;
}
