/*
 * Decides byte by byte whether an encode set holds a byte and writes either the byte or its "%XX"
 * form. percent_encode feeds each byte of a string to append_percent_encoded, which asks
 * in_encode_set.
 */
#include "url/percent_encoding.hpp"

namespace korvella::url::detail {

bool in_encode_set(unsigned char b, EncodeSet set) noexcept {
  // Bytes outside printable ASCII are in every set, so the switch below only decides 0x20 to 0x7E.
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::query: return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::special_query: return in_encode_set(b, EncodeSet::query) || b == '\'';
    case EncodeSet::path:
      return in_encode_set(b, EncodeSet::query) || b == '?' || b == '`' || b == '{' || b == '}';
    case EncodeSet::userinfo:
      // The range '[' to '^' takes in '[', '\\', ']' and '^'.
      return in_encode_set(b, EncodeSet::path) || b == '/' || b == ':' || b == ';' || b == '=' ||
             b == '@' || (b >= '[' && b <= '^') || b == '|';
  }
  // Reached only for a value outside the enum, which is then treated as encoded.
  return true;
}

void append_percent_encoded(std::string& out, unsigned char b, EncodeSet set) {
  if (!in_encode_set(b, set)) {
    out.push_back(static_cast<char>(b));
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  // Example: 0xC3 gives 0xC3 >> 4 = 12, which is 'C', and 0xC3 & 0x0F = 3, so "%C3".
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0x0F]);
}

std::string percent_encode(std::string_view bytes, EncodeSet set) {
  std::string out;
  // A lower bound only: each encoded byte takes three characters.
  out.reserve(bytes.size());
  for (const char c : bytes) append_percent_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

}  // namespace korvella::url::detail
