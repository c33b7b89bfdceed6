/*
 * Maps a charset label to one of four encodings and turns a field's bytes into UTF-8. The label is
 * trimmed of ASCII whitespace, lowercased and looked up in four fixed lists. UTF-8 goes to the
 * shared lossy decoder. UTF-16 is read unit by unit and surrogate pairs are joined. Windows-1252
 * bytes 0x80..0x9F are mapped through a 32-entry table. append_utf8 is the encoder both non-UTF-8
 * paths share.
 */
#include "forms/charset.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "text/ascii.hpp"
#include "text/unicode_text.hpp"

namespace korvella::forms {
namespace {

// Entries are lowercase because the label is lowercased before the linear search.
constexpr std::array<std::string_view, 6> UTF8_LABELS = {
    "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"};
constexpr std::array<std::string_view, 17> WINDOWS_1252_LABELS = {
    "ansi_x3.4-1968", "ascii",           "cp1252",     "cp819",     "csisolatin1",
    "ibm819",         "iso-8859-1",      "iso-ir-100", "iso8859-1", "iso88591",
    "iso_8859-1",     "iso_8859-1:1987", "l1",         "latin1",    "us-ascii",
    "windows-1252",   "x-cp1252"};
constexpr std::array<std::string_view, 7> UTF16LE_LABELS = {
    "csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"};
constexpr std::array<std::string_view, 2> UTF16BE_LABELS = {"unicodefffe", "utf-16be"};

// windows-1252 bytes 0x80..0x9F; the rest equal their code point.
constexpr std::array<char16_t, 32> WINDOWS_1252_HIGH = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Writes 1 to 4 bytes depending on the code point's range: U+00E9 gives 0xC3 (0xC0 | 3), then 0xA9
// (0x80 | 0x29).
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr char32_t REPLACEMENT = 0xFFFD;

std::string decode_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  // Reads bytes i and i + 1; the callers keep i + 1 below the size.
  auto unit = [&](std::size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[i]),
               b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(little_endian ? (b << 8) | a : (a << 8) | b);
  };
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const char16_t u = unit(i);
    // A high surrogate is only paired when a whole second unit follows, so i + 3 must be inside
    // the bytes.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const char16_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A lone surrogate becomes one U+FFFD; the unit after an unpaired high surrogate is read again
    // on its own.
    append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? REPLACEMENT : u);
  }
  // With 3 bytes the loop decodes bytes 0 and 1, then i = 2 is still below 3, so one U+FFFD
  // follows.
  if (i < bytes.size()) append_utf8(out, REPLACEMENT);  // an odd last byte
  return out;
}

}  // namespace

TextEncoding encoding_for_label(std::optional<std::string_view> label) {
  if (!label) return TextEncoding::Utf8;
  std::string_view trimmed = *label;
  constexpr std::string_view ascii_white = "\t\n\f\r ";
  // For an all-whitespace label find_first_not_of gives npos, and min turns that into the size,
  // which empties the view; " Latin1\t" ends as "latin1", which is windows-1252.
  trimmed.remove_prefix(std::min(trimmed.size(), trimmed.find_first_not_of(ascii_white)));
  const auto last = trimmed.find_last_not_of(ascii_white);
  trimmed = last == std::string_view::npos ? std::string_view() : trimmed.substr(0, last + 1);
  const std::string name = text::ascii_lowercase(trimmed);
  if (std::ranges::find(UTF8_LABELS, name) != UTF8_LABELS.end()) return TextEncoding::Utf8;
  if (std::ranges::find(WINDOWS_1252_LABELS, name) != WINDOWS_1252_LABELS.end())
    return TextEncoding::Windows1252;
  if (std::ranges::find(UTF16LE_LABELS, name) != UTF16LE_LABELS.end()) return TextEncoding::Utf16Le;
  if (std::ranges::find(UTF16BE_LABELS, name) != UTF16BE_LABELS.end()) return TextEncoding::Utf16Be;
  return TextEncoding::Utf8;  // the UTF-8 labels, and every label we do not know
}

std::string decode_text(std::string_view bytes, TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::Utf8: return text::utf8_lossy(bytes);
    case TextEncoding::Utf16Le: return decode_utf16(bytes, true);
    case TextEncoding::Utf16Be: return decode_utf16(bytes, false);
    case TextEncoding::Windows1252: {
      std::string out;
      out.reserve(bytes.size());
      for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // Bytes below 0x80 and from 0xA0 up keep their value as the code point, so 0xE9 becomes
        // U+00E9; bytes 0x80..0x9F index the table at b - 0x80.
        append_utf8(out, b >= 0x80 && b <= 0x9F ? WINDOWS_1252_HIGH[b - 0x80] : char32_t(b));
      }
      return out;
    }
  }
  // Reached only for a value outside the four enumerators.
  return text::utf8_lossy(bytes);
}

}  // namespace korvella::forms
