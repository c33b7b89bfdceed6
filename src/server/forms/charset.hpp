#pragma once
// Decoding a text field by the charset its part declares.
#include <optional>
#include <string>
#include <string_view>

namespace korvella::forms {

enum class TextEncoding { Utf8, Windows1252, Utf16Le, Utf16Be };

// The encoding a charset label names, by the WHATWG Encoding labels (so
// "us-ascii", "iso-8859-1" and "latin1" all mean windows-1252). An absent or
// unknown label means UTF-8.
TextEncoding encoding_for_label(std::optional<std::string_view> label);

// The bytes as UTF-8 text; invalid sequences become U+FFFD.
std::string decode_text(std::string_view bytes, TextEncoding encoding);

}  // namespace korvella::forms
