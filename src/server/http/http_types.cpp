/*
 * Linear first-match lookups in a request's header and parameter lists; a missing header gives
 * nullopt, a missing parameter an empty view.
 */
#include "http/http_types.hpp"

namespace korvella::http {

std::optional<std::string_view> Request::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return std::string_view(value);
  return std::nullopt;
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return {};
}

}  // namespace korvella::http
