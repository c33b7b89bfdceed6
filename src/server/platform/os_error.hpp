#pragma once
// OS errors as this program reports them.
#include <string>
#include <system_error>

namespace korvella::platform {

// errno as an error_code.
std::error_code last_error() noexcept;

// "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& ec);

}  // namespace korvella::platform
