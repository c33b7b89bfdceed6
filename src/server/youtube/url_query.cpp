/*
 * Scans a query's decoded pairs for exactly one named "url". refused puts a fixed prefix on each
 * reason.
 */
#include "youtube/url_query.hpp"

#include "url/form_urlencoded.hpp"

namespace korvella::youtube {
namespace {

Result<UrlQuery, std::string> refused(std::string_view field_problem) {
  return {boost::system::in_place_error,
          "Failed to deserialize query string: " + std::string(field_problem)};
}

}  // namespace

Result<UrlQuery, std::string> extract_url_query(std::optional<std::string_view> raw_query) {
  std::optional<std::string> url;
  // An absent query reads as "", gives no pairs, and so ends in the missing-field failure.
  for (auto& [name, value] : url::parse_form_urlencoded(raw_query.value_or(""))) {
    if (name != "url") continue;
    // A second "url" fails even when both values are equal.
    if (url) return refused("duplicate field `url`");
    url = std::move(value);
  }
  if (!url) return refused("missing field `url`");
  return UrlQuery{std::move(*url)};
}

}  // namespace korvella::youtube
