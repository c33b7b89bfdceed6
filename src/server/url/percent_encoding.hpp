#pragma once
// Percent-encoding as the URL parser uses it (decoding is
// text::percent_decode). Everything works on UTF-8 bytes: a non-ASCII code
// point is encoded byte by byte, which is what encoding its UTF-8 form means.
#include <string>
#include <string_view>

namespace korvella::url::detail {

// The encode sets. Each holds the C0 controls and every byte above 0x7E;
// special_query and path each add to the query set, userinfo to the path
// set. fragment and query are not nested: each has a byte the other lacks.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_encode_set(unsigned char byte, EncodeSet set) noexcept;

// Appends `byte` to `out`, as "%XX" (upper-case hex) when it is in `set`.
void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set);

std::string percent_encode(std::string_view bytes, EncodeSet set);

}  // namespace korvella::url::detail
