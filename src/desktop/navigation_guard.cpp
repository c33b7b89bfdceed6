/*
 * Decides whether the main frame may show an address. Any app-origin address passes. Anything else
 * must equal the parsed decline URL by href; a server redirect may also go anywhere sharing the
 * decline URL's scheme, host and port.
 */
#include "navigation_guard.hpp"

#include <optional>

#include "app_context.hpp"
#include "permissions.hpp"
#include "server/url/url.hpp"

namespace korvella::desktop {

namespace {

bool same_origin(const url::Url& a, const url::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace

bool main_frame_may_show(std::string_view uri, bool redirect) {
  if (is_app_origin(uri)) return true;
  // The decline address is parsed once, on the first call, and kept for the life of the process.
  static const std::optional<url::Url> decline = url::parse_url(CONSENT_DECLINE_URL);
  const std::optional<url::Url> target = url::parse_url(uri);
  // An unparsable decline URL or target refuses every address outside the app origin.
  if (!decline || !target) return false;
  if (redirect && same_origin(*target, *decline)) return true;
  return target->href() == decline->href();
}

}  // namespace korvella::desktop
