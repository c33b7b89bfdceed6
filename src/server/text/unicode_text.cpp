/*
 * Decodes UTF-8 one sequence at a time through sequence_length, which checks the lead byte and
 * narrows the second byte's range so that overlong forms, surrogates and values past U+10FFFF
 * fail. Trimming decodes forward from the start and uses last_code_point to step back from the
 * end. Validation stops at the first bad sequence. Lossy decoding replaces each maximal invalid
 * subpart by U+FFFD and resumes after it.
 */
#include "text/unicode_text.hpp"

#include <array>
#include <cstdint>

namespace korvella::text {
namespace {

// Outside the code point range, so no valid sequence decodes to it; callers test for it as the
// failure mark.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the bytes
// there are not one. Overlong forms, surrogates and values past U+10FFFF are
// invalid. `bad` receives the length of the maximal invalid subpart.
std::size_t sequence_length(std::string_view s, char32_t& cp, std::size_t& bad) noexcept {
  const auto b0 = static_cast<unsigned char>(s[0]);
  bad = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  // Second-byte bounds: E0 needs A0 or more, else the value fits in two bytes; ED stops at 9F,
  // before the surrogates; F0 needs 90 or more; F4 stops at 8F, capping at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    cp = kInvalid;
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= s.size()) {
      cp = kInvalid;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      cp = kInvalid;
      return 0;
    }
    cp = (cp << 6) | (b & 0x3F);
    // Each accepted continuation byte extends the invalid subpart: for E2 82 41, bad becomes 2, so
    // utf8_lossy writes one U+FFFD and resumes at 41.
    bad = i + 1;
  }
  return len;
}

// The code point that ends just before `end`, and its start; kInvalid when
// the bytes there are not a complete valid sequence.
char32_t last_code_point(std::string_view s, std::size_t end, std::size_t& start) noexcept {
  std::size_t i = end;
  // Steps back over at most four bytes, stopping at the first non-continuation byte; the decoded
  // sequence must end exactly at end, so a stray continuation byte gives kInvalid.
  for (int n = 0; n < 4 && i > 0; ++n) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) break;
  }
  char32_t cp;
  std::size_t bad;
  const auto len = sequence_length(s.substr(i, end - i), cp, bad);
  if (len == 0 || i + len != end) return kInvalid;
  start = i;
  return cp;
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
  switch (c) {
    // clang-format off
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      // clang-format on
      return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    std::size_t bad;
    const auto len = sequence_length(text.substr(begin), cp, bad);
    if (len == 0 || !is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = 0;
    const char32_t cp = last_code_point(text, end, start);
    // start < begin keeps the backward trim from reaching into what the forward trim already
    // removed.
    if (cp == kInvalid || start < begin || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t bad;
    const auto len = sequence_length(bytes.substr(i), cp, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    char32_t cp;
    std::size_t bad;
    const auto len = sequence_length(bytes.substr(i), cp, bad);
    if (len == 0) {
      // bad is at least 1, so the loop always advances past invalid bytes.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace korvella::text
