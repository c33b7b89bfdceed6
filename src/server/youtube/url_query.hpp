#pragma once
// The query of the video lookup routes: one required "url" pair.
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace korvella::youtube {

struct UrlQuery {
  std::string url;  // decoded, otherwise unchanged (not trimmed)
};

// Reads `raw_query` (the request target's text after "?"; absent counts as
// empty) with the form-urlencoded rules. Pairs with other names are ignored.
// Without a "url" pair, or with more than one, the failure is the reason text
// that the HTTP layer answers with status 400.
Result<UrlQuery, std::string> extract_url_query(std::optional<std::string_view> raw_query);

}  // namespace korvella::youtube
