#include "youtube/url_query.hpp"

#include "url/form_urlencoded.hpp"

namespace korvella::youtube {

std::variant<UrlQuery, std::string> extract_url_query(std::optional<std::string_view> raw_query) {
  std::optional<std::string> url;
  for (auto& [name, value] : url::parse_form_urlencoded(raw_query.value_or(""))) {
    if (name != "url") continue;
    if (url) return std::string("Failed to deserialize query string: duplicate field `url`");
    url = std::move(value);
  }
  if (!url) return std::string("Failed to deserialize query string: missing field `url`");
  return UrlQuery{std::move(*url)};
}

}  // namespace korvella::youtube
