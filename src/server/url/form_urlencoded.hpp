#pragma once
// The application/x-www-form-urlencoded parser of the WHATWG URL Standard,
// as used for URL queries and HTML form bodies.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvella::url {

// Splits on "&" (empty pieces skipped) and each piece at its first "=";
// "+" reads as a space, percent escapes are decoded, and names and values
// are decoded as UTF-8 with invalid sequences replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

}  // namespace korvella::url
