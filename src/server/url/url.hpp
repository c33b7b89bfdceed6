#pragma once
// A URL parser after the WHATWG URL Standard ("basic URL parser"), for
// absolute URLs without a base URL, the form browsers and the URL API use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvella::url {

// A parsed URL. Every component is held in its serialised, percent-encoded
// form, exactly as href() writes it.
struct Url {
  std::string scheme;  // lower-case, without the ":"
  std::string username;
  std::string password;
  // The serialised host: a domain (ASCII, lower-case), a dotted IPv4
  // address, "[...]" for IPv6, an opaque host of a non-special scheme, or
  // empty (e.g. "file:///x"). Absent for URLs without an authority.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  // The serialised path: "/"-joined segments, or the opaque path of URLs
  // such as "mailto:x" (then opaque_path is true).
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  std::string href() const;
};

// Schemes with their own parsing rules: ftp, file, http, https, ws, wss.
bool is_special_scheme(std::string_view scheme) noexcept;

// Parses `input` (UTF-8; invalid sequences count as U+FFFD). Returns nothing
// when it is not a valid absolute URL, including a relative reference.
std::optional<Url> parse_url(std::string_view input);

}  // namespace korvella::url
