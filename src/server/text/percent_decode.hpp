#pragma once
// Percent-decoding, the same for URLs, request paths and the page's scheme.
#include <string>
#include <string_view>

namespace korvella::text {

// 0-15 for a hex digit, -1 for anything else.
int hex_value(char c) noexcept;

// "%" followed by two hex digits becomes that byte; any other "%" stays.
std::string percent_decode(std::string_view bytes);

}  // namespace korvella::text
