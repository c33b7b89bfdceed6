#pragma once
// ASCII character classes and case folding for protocol text (HTTP, URLs,
// tool output), where only A-Z fold and only 0-9 are digits.
#include <string>
#include <string_view>

namespace korvella::text {

// The classes take an int so that code points and signed bytes test safely.
constexpr bool is_ascii_digit(int c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_upper(int c) noexcept { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_lower(int c) noexcept { return c >= 'a' && c <= 'z'; }
constexpr bool is_ascii_alpha(int c) noexcept { return is_ascii_upper(c) || is_ascii_lower(c); }
constexpr bool is_ascii_alphanumeric(int c) noexcept {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}

constexpr char ascii_lower(char c) noexcept {
  return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// Lower-cases A-Z only. For matching against ASCII keywords this equals the
// full Unicode lower-case mapping: no non-ASCII character maps to one of them
// except U+212A KELVIN SIGN, which maps to "k".
inline std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Equal once A-Z are lower-cased on both sides.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

constexpr bool ascii_istarts_with(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// RFC 9110 tchar.
constexpr bool is_token_char(char c) noexcept {
  return is_ascii_alphanumeric(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

constexpr bool is_token(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (const char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

// HTTP's optional white space: spaces and tabs.
constexpr bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

constexpr std::string_view trim_blanks(std::string_view s) noexcept {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace korvella::text
