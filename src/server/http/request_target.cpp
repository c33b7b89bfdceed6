/*
 * Splits a request target into an optional authority, a path and an optional query, each a view
 * into the caller's string.
 */
#include "http/request_target.hpp"

#include "text/ascii.hpp"

namespace korvella::http {

RequestTarget split_target(std::string_view target) noexcept {
  RequestTarget out;
  std::string_view rest = target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!text::ascii_istarts_with(target, scheme)) continue;
    rest = target.substr(scheme.size());
    const auto end = rest.find_first_of("/?#");
    out.authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    break;
  }
  const auto q = rest.find('?');
  out.path = rest.substr(0, q);
  if (q != std::string_view::npos) out.query = rest.substr(q + 1);
  if (out.authority && out.path.empty()) out.path = "/";
  return out;
}

}  // namespace korvella::http
