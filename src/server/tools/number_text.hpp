#pragma once
// Strict readers for the numbers in tool output. Both take the whole text:
// no white space, nothing before or after the number.
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvella::tools {

// An optional "+", then one or more ASCII digits, with a value that fits in
// 64 bits.
std::optional<std::uint64_t> parse_unsigned_integer(std::string_view text) noexcept;

// An optional sign, one or more digits, optionally a decimal point followed
// by one or more digits, optionally an exponent (e or E, optional sign, one
// or more digits). No "inf", "nan" or hexadecimal forms. A value beyond the
// range of double becomes an infinity, one too small for it zero, with the
// number's sign.
std::optional<double> parse_decimal_number(std::string_view text) noexcept;

}  // namespace korvella::tools
