#pragma once
// The URL host parser: domains (with IDNA mapping), IPv4 in all its number
// forms, bracketed IPv6 and the opaque hosts of non-special schemes.
#include <optional>
#include <string>
#include <string_view>

namespace korvella::url::detail {

// Parses `input` (UTF-8, not yet percent-decoded) and returns the host in its
// serialised form: a lower-case ASCII domain, a dotted IPv4 address, "[...]"
// around the compressed IPv6 form, or the percent-encoded opaque host.
// `is_opaque` is true for schemes that are not special.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque);

}  // namespace korvella::url::detail
