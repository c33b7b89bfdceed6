#pragma once
// The request target of RFC 9112 §3.2: origin-form ("/path?query") or
// absolute-form ("http://authority/path?query", which a client may send as a
// proxy would). Both name the same resource here; the absolute form also
// names the authority, which then stands in for the Host header.
#include <optional>
#include <string_view>

namespace korvella::http {

struct RequestTarget {
  std::optional<std::string_view> authority;  // absolute-form only
  std::string_view path;                      // before any '?'; "/" for an empty absolute path
  std::optional<std::string_view> query;      // after the first '?'
};

// Views into `target`. A target that is neither form (e.g. "*") is taken
// whole as the path, which no route matches.
RequestTarget split_target(std::string_view target) noexcept;

}  // namespace korvella::http
