#pragma once
// Text rules shared by the service: Unicode white space, UTF-8 validity and
// lossy decoding. Everything here works on UTF-8 bytes held in std::string.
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

// Lower-cases A-Z only. For matching against ASCII keywords this equals the
// full Unicode lower-case mapping: no non-ASCII character maps to one of them
// except U+212A KELVIN SIGN, which maps to "k".
std::string ascii_lowercase(std::string_view text);

// Equal once A-Z are lower-cased on both sides.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace korvella::text
