#pragma once
// Text rules shared by the service: Unicode white space, UTF-8 validity and
// lossy decoding (ASCII rules are in text/ascii.hpp). Everything here works on UTF-8 bytes held in
// std::string.
#include <string>
#include <string_view>

namespace korvella::text {

// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// Removes White_Space characters at both ends. Bytes that are not valid
// UTF-8 count as non-white and stop the trim.
std::string_view trim_white_space(std::string_view text) noexcept;

bool is_valid_utf8(std::string_view bytes) noexcept;

// Decodes bytes as UTF-8, replacing each maximal invalid subpart by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace korvella::text
