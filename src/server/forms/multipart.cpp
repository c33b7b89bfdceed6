/*
 * Parses multipart/form-data bodies as a stream. Header values are split into a value and
 * parameters, and the Content-Type header yields the boundary. MultipartParser turns the chunks it
 * is fed into sink events. feed appends to buf_ and loops through the states: it searches for the
 * CRLF "--" delimiter in Preamble and Data, and reads a part's header block in Headers, until
 * Epilogue or Failed. pos_ marks the consumed bytes, which are erased after each feed, so only an
 * undecided tail or an unfinished header block stays buffered. finish, called after the last feed,
 * reports a body that stopped early.
 */
#include "forms/multipart.hpp"

#include <algorithm>
#include <functional>

#include "text/ascii.hpp"

namespace korvella::forms {
namespace {

using text::is_blank;
using text::is_token_char;
using text::trim_blanks;

// RFC 2046 bchars.
bool is_boundary_char(char c) noexcept {
  if (text::is_ascii_alphanumeric(c)) return true;
  // The space is a bchar, so it may appear inside a boundary; multipart_boundary separately
  // refuses one that ends in a space.
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

}  // namespace

// A linear scan where the first match wins and later duplicates are ignored; stored names are
// lower-cased, so the comparison is exact.
std::optional<std::string_view> HeaderValue::param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return std::string_view(value);
  return std::nullopt;
}

HeaderValue parse_header_value(std::string_view text) {
  HeaderValue out;
  // With no ';', i is npos: substr takes the whole text as the value and the loop never runs.
  std::size_t i = text.find(';');
  out.value = std::string(trim_blanks(text.substr(0, i)));
  while (i < text.size()) {
    ++i;  // past ';'
    while (i < text.size() && is_blank(text[i])) ++i;
    const std::size_t name_end = text.find_first_of("=;", i);
    // For "a; flag; x=1", "flag" reaches ';' before any '=' and is skipped; with no '=' or ';'
    // left, i becomes npos and the loop ends.
    if (name_end == std::string_view::npos || text[name_end] == ';') {
      i = name_end;  // a parameter without a value: skipped
      continue;
    }
    std::string name = text::ascii_lowercase(trim_blanks(text.substr(i, name_end - i)));
    i = name_end + 1;
    while (i < text.size() && is_blank(text[i])) ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // A backslash makes the next byte literal, so "a\"b" yields a"b; a backslash that is the
        // last byte is kept as is.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value.push_back(text[i]);
      }
      // With no closing quote, i is the text's size, find gives npos and parsing stops.
      i = text.find(';', i);  // anything after the closing quote is stray
    } else {
      const std::size_t end = text.find(';', i);
      value = std::string(trim_blanks(text.substr(i, end - i)));
      i = end;
    }
    // A parameter with an empty name, as in "; =x", is dropped.
    if (!name.empty()) out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

Result<std::string, MultipartTypeError> multipart_boundary(std::string_view content_type) {
  const HeaderValue parsed = parse_header_value(content_type);
  if (text::ascii_lowercase(parsed.value) != "multipart/form-data")
    return MultipartTypeError::NotMultipart;
  const auto boundary = parsed.param("boundary");
  // A missing, empty, over-long or badly formed boundary all give NoBoundary.
  if (!boundary || boundary->empty() || boundary->size() > 70 || boundary->back() == ' ' ||
      !std::all_of(boundary->begin(), boundary->end(), is_boundary_char))
    return MultipartTypeError::NoBoundary;
  return std::string(*boundary);
}

std::string_view to_string(MultipartError error) noexcept {
  switch (error) {
    case MultipartError::MalformedHeader: return "malformed part header";
    case MultipartError::HeadersTooLarge: return "part headers too large";
    case MultipartError::PaddingTooLong: return "boundary padding too long";
    case MultipartError::Truncated: return "body ended before the closing boundary";
  }
  return "multipart error";
}

// The body is searched for CRLF "--" boundary throughout; a virtual CRLF in
// front of the body lets a first boundary at offset 0 match the same way.
MultipartParser::MultipartParser(std::string_view boundary)
    : delimiter_("\r\n--" + std::string(boundary)), buf_("\r\n") {}

void MultipartParser::feed(std::string_view chunk, MultipartSink& sink) {
  // An empty chunk returns before run, so a pending candidate is not rescanned for nothing.
  if (done() || chunk.empty()) return;
  buf_.append(chunk);
  run(sink);
  if (done()) {
    // Once done, later input is ignored, so the whole buffer is released.
    buf_.clear();
    buf_.shrink_to_fit();
    pos_ = 0;
  } else {
    // Dropping the consumed prefix and resetting pos_ keeps buf_ down to the undecided bytes that
    // buffered_bytes reports.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

void MultipartParser::finish(MultipartSink& sink) {
  if (!done()) fail(MultipartError::Truncated, sink);
  buf_.clear();
  pos_ = 0;
}

void MultipartParser::fail(MultipartError error, MultipartSink& sink) {
  state_ = State::Failed;
  sink.on_error(error);
}

void MultipartParser::run(MultipartSink& sink) {
  for (;;) {
    bool progressed = false;
    switch (state_) {
      case State::Preamble:
      // run stops when a step makes no progress, meaning it needs input or the state has ended.
      case State::Data: progressed = run_search(sink); break;
      case State::Headers: progressed = run_headers(sink); break;
      case State::Epilogue:
      case State::Failed: return;
    }
    if (!progressed) return;
  }
}

// What follows a delimiter candidate that ends at `at`: "--" closes the form,
// blanks then CRLF make it a delimiter (`next` is then the first byte after),
// anything else means the bytes were content.
MultipartParser::After MultipartParser::classify_after(std::size_t at,
                                                       std::size_t& next) const noexcept {
  const std::size_t end = buf_.size();
  if (at == end) return After::NeedMore;
  if (buf_[at] == '-') {
    if (at + 1 == end) return After::NeedMore;
    return buf_[at + 1] == '-' ? After::Close : After::NotDelimiter;
  }
  std::size_t k = at;
  while (k < end && is_blank(buf_[k])) {
    // Up to MAX_BOUNDARY_PADDING blanks pass; one more blank gives Error.
    if (k - at == MAX_BOUNDARY_PADDING) return After::Error;
    ++k;
  }
  if (k == end) return After::NeedMore;
  if (buf_[k] != '\r') return After::NotDelimiter;
  if (k + 1 == end) return After::NeedMore;
  if (buf_[k + 1] != '\n') return After::NotDelimiter;
  next = k + 2;
  return After::Delimiter;
}

// Preamble and part content: looks for the next delimiter, handing content on
// and keeping back only a tail that may begin one. False when it needs input
// (or the state ended).
bool MultipartParser::run_search(MultipartSink& sink) {
  const bool in_part = state_ == State::Data;
  const std::boyer_moore_horspool_searcher searcher(delimiter_.begin(), delimiter_.end());
  const std::string_view view(buf_);
  std::size_t scan = pos_;
  for (;;) {
    const auto hit =
        std::search(view.begin() + static_cast<std::ptrdiff_t>(scan), view.end(), searcher);
    if (hit == view.end()) {
      // A delimiter not yet complete can only begin in the last delimiter size minus one bytes.
      // For boundary "xyz" the delimiter is 7 bytes, so 6 are held back: with 100 bytes and no
      // hit, keep is 94.
      const std::size_t tail = delimiter_.size() - 1;
      // keep never drops below scan, because the bytes before a rejected candidate are already
      // known to be content.
      const std::size_t keep = std::max(scan, view.size() > tail ? view.size() - tail : 0);
      // Preamble bytes are consumed without being reported.
      if (in_part && keep > pos_) sink.on_part_data(view.substr(pos_, keep - pos_));
      pos_ = keep;
      return false;
    }
    const auto at = static_cast<std::size_t>(hit - view.begin());
    if (in_part && at > pos_) sink.on_part_data(view.substr(pos_, at - pos_));
    // On NeedMore the candidate stays at pos_, and the next feed searches again from it.
    pos_ = at;
    std::size_t next = 0;
    switch (classify_after(at + delimiter_.size(), next)) {
      case After::NeedMore: return false;
      // The rejected candidate stays unconsumed and is reported as data with the bytes that follow
      // it.
      case After::NotDelimiter: scan = at + 1; continue;
      case After::Error: fail(MultipartError::PaddingTooLong, sink); return false;
      case After::Close:
        if (in_part) sink.on_part_end();
        state_ = State::Epilogue;
        sink.on_form_end();
        return false;
      case After::Delimiter:
        if (in_part) sink.on_part_end();
        state_ = State::Headers;
        pos_ = next;
        // Each part gets its own MAX_PART_HEADER_BYTES budget.
        header_bytes_ = 0;
        header_lines_.clear();
        return true;
    }
  }
}

bool MultipartParser::take_header_line(std::string_view line) {
  // A bare CR or LF inside a line is refused.
  if (line.find_first_of("\r\n") != std::string_view::npos) return false;
  // front() is valid because run_headers ends the block on an empty line first. A folded line is
  // joined to the previous value with one space.
  if (is_blank(line.front())) {  // obsolete line folding
    if (header_lines_.empty()) return false;
    auto& value = header_lines_.back().second;
    value.push_back(' ');
    value.append(trim_blanks(line));
    return true;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view name = line.substr(0, colon);
  // Only token characters may form the name, so "Name :" with a space before the colon is
  // malformed.
  if (!std::all_of(name.begin(), name.end(), is_token_char)) return false;
  header_lines_.emplace_back(text::ascii_lowercase(name),
                             std::string(trim_blanks(line.substr(colon + 1))));
  return true;
}

bool MultipartParser::run_headers(MultipartSink& sink) {
  const std::string_view view(buf_);
  for (;;) {
    const std::size_t eol = view.find("\r\n", pos_);
    const std::size_t line_end = eol == std::string_view::npos ? view.size() : eol;
    // The bound is checked before the CRLF is found, so a line with no end fails once it grows
    // past the limit instead of buffering without end.
    if (header_bytes_ + (line_end - pos_) > MAX_PART_HEADER_BYTES) {
      fail(MultipartError::HeadersTooLarge, sink);
      return false;
    }
    if (eol == std::string_view::npos) return false;
    const std::string_view line = view.substr(pos_, eol - pos_);
    // The CRLF counts toward the limit.
    header_bytes_ += line.size() + 2;
    pos_ = eol + 2;
    if (line.empty()) break;
    if (!take_header_line(line)) {
      fail(MultipartError::MalformedHeader, sink);
      return false;
    }
  }

  PartHeaders headers;
  bool seen_disposition = false, seen_type = false;
  // Only the first Content-Disposition and the first Content-Type are used; repeats are ignored.
  for (const auto& [name, value] : header_lines_) {
    if (name == "content-disposition" && !seen_disposition) {
      seen_disposition = true;
      const HeaderValue parsed = parse_header_value(value);
      if (auto v = parsed.param("name")) headers.name = std::string(*v);
      if (auto v = parsed.param("filename")) headers.filename = std::string(*v);
    } else if (name == "content-type" && !seen_type) {
      seen_type = true;
      const HeaderValue parsed = parse_header_value(value);
      // With no Content-Type header, media_type stays empty.
      headers.media_type = text::ascii_lowercase(parsed.value);
      if (auto v = parsed.param("charset")) headers.charset = std::string(*v);
    }
  }
  header_lines_.clear();
  state_ = State::Data;
  sink.on_part_begin(headers);
  return true;
}

}  // namespace korvella::forms
