#pragma once
// Path rules of the result routes, on the path's bytes ('/' separators).
#include <optional>
#include <string>
#include <string_view>

namespace korvella::routes {

// The last component after trailing separators and final "." components are
// dropped; nothing for "", ".", a root alone or a path ending in "..".
std::optional<std::string_view> last_component(std::string_view path) noexcept;

// Text after the last '.' when the name holds a '.' other than its first
// character (possibly empty); nothing otherwise.
std::optional<std::string_view> extension_of(std::string_view name) noexcept;

// The path without its last component (trailing separators dropped, a root
// kept); empty for a bare relative name and when there is no last component.
std::string_view parent_of(std::string_view path) noexcept;

// The save destination: `requested` with the staged file's extension added
// when its own last component has none ("download.<ext>" appended when it has
// no last component). Unchanged when it has an extension or the staged file
// has none.
std::string save_destination(std::string_view requested, std::string_view staged);

// The staged file's name for Content-Disposition: its last component (invalid
// UTF-8 replaced), or "download" when there is none or it holds a character
// no header value may carry (a control character or DEL).
std::string attachment_name(std::string_view staged);

}  // namespace korvella::routes
