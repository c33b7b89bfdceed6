#include "tools/number_text.hpp"

#include <charconv>
#include <cstddef>
#include <limits>
#include <system_error>

#include "text/ascii.hpp"

namespace korvella::tools {

namespace {

using text::is_ascii_digit;

// Skips a run of digits; returns how many there were.
std::size_t skip_digits(std::string_view text, std::size_t& pos) noexcept {
  const std::size_t start = pos;
  while (pos < text.size() && is_ascii_digit(text[pos])) ++pos;
  return pos - start;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned_integer(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<double> parse_decimal_number(std::string_view text) noexcept {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  const std::size_t mantissa_start = pos;
  const std::size_t int_digits = skip_digits(text, pos);
  if (int_digits == 0) return std::nullopt;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    if (skip_digits(text, pos) == 0) return std::nullopt;
  }
  const std::size_t mantissa_end = pos;
  bool exponent_negative = false;
  std::size_t exponent_start = pos;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
      exponent_negative = text[pos++] == '-';
    exponent_start = pos;
    if (skip_digits(text, pos) == 0) return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  // from_chars takes no "+": give it the unsigned part and apply the sign.
  const std::string_view magnitude = text.substr(mantissa_start);
  double value = 0;
  const auto [end, ec] =
      std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Out of range, so |value| is either huge or tiny: decide by where the
    // first non-zero digit stands relative to the decimal point.
    long long scale = 0;  // decimal exponent of the first non-zero digit, +1
    bool seen_nonzero = false;
    long long position = static_cast<long long>(int_digits);
    for (std::size_t i = mantissa_start; i < mantissa_end; ++i) {
      if (text[i] == '.') continue;
      if (text[i] != '0') {
        scale = position;
        seen_nonzero = true;
        break;
      }
      --position;
    }
    long long exponent = 0;
    for (std::size_t i = exponent_start; i < text.size(); ++i) {
      exponent = exponent * 10 + (text[i] - '0');
      if (exponent > 1'000'000'000LL) break;  // far beyond any double
    }
    if (exponent_negative) exponent = -exponent;
    value = seen_nonzero && scale + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != magnitude.data() + magnitude.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace korvella::tools
