/*
 * Reads a /save body with a SAX reader instead of building a JSON tree, so errors come out in a
 * fixed order. A bad media type (415) is refused before parsing, any syntax error (400) wins over
 * shape errors, and the first shape error in document order is kept (422). SaveRequestReader
 * tracks only the nesting depth, the top-level kind and the current key. result() turns that state
 * into the request or a rejection once the parse ends.
 */
#include "routes/save_request.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "text/ascii.hpp"
#include "text/unicode_text.hpp"

namespace korvella::routes {
namespace {

using json = nlohmann::json;

constexpr std::string_view SYNTAX_PREFIX = "Failed to parse the request body as JSON: ";
constexpr std::string_view DATA_PREFIX =
    "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view TARGET = "struct SaveRequest";

// Collects the two fields from the parser's events. The first shape error
// in document order is kept; parsing goes on so that a syntax error later in
// the text still wins (the body must be well-formed JSON first).
class SaveRequestReader : public nlohmann::json_sax<json> {
 public:
  bool null() override { return value("null"); }
  bool boolean(bool v) override {
    return value(std::string("boolean `") + (v ? "true" : "false") + "`");
  }
  bool number_integer(number_integer_t v) override {
    return value("integer `" + std::to_string(v) + "`");
  }
  bool number_unsigned(number_unsigned_t v) override {
    return value("integer `" + std::to_string(v) + "`");
  }
  bool number_float(number_float_t, const string_t& text) override {
    return value("floating point `" + text + "`");
  }
  bool string(string_t& v) override {
    // The quoted form replaces invalid UTF-8, so a message naming the string stays valid text. The
    // value itself is handed on so member can store it.
    return value("string " + json(v).dump(-1, ' ', false, json::error_handler_t::replace), &v);
  }
  bool binary(binary_t&) override { return value("bytes"); }

  bool start_object(std::size_t) override {
    // Depth 0 is the document itself and depth 1 a member of it; an object or array as a member is
    // a wrong type for either field.
    if (depth_ == 0) {
      top_ = Top::Object;
    } else if (depth_ == 1) {
      member("map");
    }
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Only top-level keys are kept; the last one seen names the member whose value comes next.
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      top_ = Top::Array;
    } else if (depth_ == 1) {
      member("sequence");
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[')
      if (const auto end = what.find("] "); end != std::string_view::npos)
        what.remove_prefix(end + 2);
    // The message quotes the bytes last read, which need not be UTF-8; the
    // reason goes out as UTF-8 text.
    syntax_error_ = text::utf8_lossy(what);
    return false;
  }

  Result<SaveRequest, BodyRejection> result() {
    if (syntax_error_) return BodyRejection{400, std::string(SYNTAX_PREFIX) + *syntax_error_};
    // Missing fields and the array length are checked only when no earlier shape error was kept.
    // For [1], the integer element has already set the type error, so the length is never
    // reported.
    if (!shape_error_) {
      if (top_ == Top::Object) {
        if (!download_id_)
          shape_error_ = "missing field `downloadId`";
        else if (!path_)
          shape_error_ = "missing field `path`";
      } else if (top_ == Top::Array && elements_ != 2) {
        shape_error_ = "invalid length " + std::to_string(elements_) + ", expected " +
                       std::string(TARGET) + " with 2 elements";
      }
    }
    if (shape_error_) return BodyRejection{422, std::string(DATA_PREFIX) + *shape_error_};
    return SaveRequest{std::move(*download_id_), std::move(*path_)};
  }

 private:
  enum class Top { None, Object, Array };

  // A scalar at depth 0 means the body is neither an object nor an array; values at depth 2 and
  // deeper are skipped.
  bool value(const std::string& what, std::string* text = nullptr) {
    if (depth_ == 0) {
      fail("invalid type: " + what + ", expected " + std::string(TARGET));
    } else if (depth_ == 1) {
      member(what, text);
    }
    return true;
  }

  // A value directly inside the top-level object or array.
  void member(const std::string& what, std::string* text = nullptr) {
    std::optional<std::string>* slot = nullptr;
    const char* name = nullptr;
    if (top_ == Top::Object) {
      if (key_ == "downloadId") {
        slot = &download_id_;
        name = "downloadId";
      } else if (key_ == "path") {
        slot = &path_;
        name = "path";
      } else {
        return;  // other keys are ignored, whatever their value
      }
      // seen_ holds 0 for downloadId and 1 for path; a repeated key is refused even when its first
      // value was a valid string.
      if (seen_[slot == &path_]) {
        fail(std::string("duplicate field `") + name + "`");
        return;
      }
      seen_[slot == &path_] = true;
    } else {
      const std::size_t index = elements_++;
      // Elements past the second are only counted, so [a, b, c] ends with "invalid length 3".
      if (index >= 2) return;  // counted, refused at the end
      slot = index == 0 ? &download_id_ : &path_;
    }
    if (text == nullptr) {
      fail("invalid type: " + what + ", expected a string");
      return;
    }
    *slot = std::move(*text);
  }

  void fail(std::string reason) {
    if (!shape_error_) shape_error_ = std::move(reason);
  }

  int depth_ = 0;
  Top top_ = Top::None;
  std::string key_;
  bool seen_[2] = {false, false};
  std::size_t elements_ = 0;
  std::optional<std::string> download_id_, path_;
  std::optional<std::string> shape_error_, syntax_error_;
};

}  // namespace

bool is_json_media_type(std::string_view content_type) noexcept {
  const std::string_view essence =
      text::trim_blanks(content_type.substr(0, content_type.find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!text::is_token(type) || !text::is_token(subtype)) return false;
  if (!text::ascii_iequals(type, "application")) return false;
  if (text::ascii_iequals(subtype, "json")) return true;
  return subtype.size() > 5 && text::ascii_iequals(subtype.substr(subtype.size() - 5), "+json");
}

Result<SaveRequest, BodyRejection> extract_save_request(
    std::optional<std::string_view> content_type, std::string_view body) {
  if (!content_type || !is_json_media_type(*content_type))
    return BodyRejection{415, "Expected request with `Content-Type: application/json`"};
  SaveRequestReader reader;
  json::sax_parse(body, &reader);
  return reader.result();
}

}  // namespace korvella::routes
