#pragma once
// multipart/form-data bodies (RFC 7578, body syntax of RFC 2046) read as a
// stream: the parser is fed the body chunk by chunk and reports each part as
// it goes, holding no more than one chunk plus a short tail.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace korvella::forms {

enum class MultipartTypeError {
  NotMultipart,  // the media type is not multipart/form-data
  NoBoundary,    // multipart/form-data without a usable boundary
};

// The boundary of a Content-Type header value, or why there is none. A
// boundary must be 1 to 70 of RFC 2046's bchars, not ending in a space.
Result<std::string, MultipartTypeError> multipart_boundary(std::string_view content_type);

// A header value split into its leading value and its parameters, e.g.
// `form-data; name="file"; filename="a b.wav"`. Parameter names are
// lower-cased; quoted strings are unquoted and unescaped. Lenient: stray text
// is skipped, an unterminated quoted string runs to the end.
struct HeaderValue {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;

  // The first parameter of that (lower-case) name.
  std::optional<std::string_view> param(std::string_view name) const;
};
HeaderValue parse_header_value(std::string_view text);

struct PartHeaders {
  std::optional<std::string> name;      // Content-Disposition name, as sent
  std::optional<std::string> filename;  // Content-Disposition filename
  std::string media_type;               // Content-Type media type, lower-cased; empty when absent
  std::optional<std::string> charset;   // Content-Type charset parameter, as sent
};

enum class MultipartError {
  MalformedHeader,  // a part header line that is not `name: value`
  HeadersTooLarge,  // a part's header block longer than MAX_PART_HEADER_BYTES
  PaddingTooLong,   // blanks after a boundary longer than MAX_BOUNDARY_PADDING
  Truncated,        // the body ended before the closing boundary
};
std::string_view to_string(MultipartError error) noexcept;

// Receives the parser's events. Data views are valid only during the call.
// After on_form_end or on_error no further event comes.
class MultipartSink {
 public:
  virtual void on_part_begin(const PartHeaders& headers) = 0;
  virtual void on_part_data(std::string_view bytes) = 0;
  virtual void on_part_end() = 0;
  virtual void on_form_end() = 0;
  // A part that was open when the error came gets no on_part_end.
  virtual void on_error(MultipartError error) = 0;

 protected:
  ~MultipartSink() = default;
};

inline constexpr std::size_t MAX_PART_HEADER_BYTES = 16 * 1024;
inline constexpr std::size_t MAX_BOUNDARY_PADDING = 1024;

class MultipartParser {
 public:
  explicit MultipartParser(std::string_view boundary);

  void feed(std::string_view chunk, MultipartSink& sink);
  // The body has ended: reports Truncated unless the form was complete.
  void finish(MultipartSink& sink);
  // The closing boundary or an error was seen; later input is ignored.
  bool done() const noexcept { return state_ == State::Epilogue || state_ == State::Failed; }
  // Bytes held between feeds: a tail that may begin a boundary, or an
  // unfinished header block.
  std::size_t buffered_bytes() const noexcept { return buf_.size() - pos_; }

 private:
  enum class State { Preamble, Headers, Data, Epilogue, Failed };
  enum class After { NeedMore, Close, Delimiter, NotDelimiter, Error };

  void run(MultipartSink& sink);
  bool run_search(MultipartSink& sink);
  bool run_headers(MultipartSink& sink);
  After classify_after(std::size_t at, std::size_t& next) const noexcept;
  bool take_header_line(std::string_view line);
  void fail(MultipartError error, MultipartSink& sink);

  std::string delimiter_;  // CRLF "--" boundary
  State state_ = State::Preamble;
  std::string buf_;      // unconsumed input
  std::size_t pos_ = 0;  // first unconsumed byte of buf_
  std::size_t header_bytes_ = 0;
  std::vector<std::pair<std::string, std::string>> header_lines_;  // names lower-cased
};

}  // namespace korvella::forms
