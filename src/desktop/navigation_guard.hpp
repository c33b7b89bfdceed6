#pragma once
// Which addresses the window's main frame may show.
#include <string_view>

namespace korvella::desktop {

// True for the app's own pages (is_app_origin) and for CONSENT_DECLINE_URL,
// compared as URLs ("https://duckduckgo.com" is "https://duckduckgo.com/").
// Anything else, a link dropped on the window or a location set by script,
// would replace the app's page with no way back. `redirect` is a server's
// answer to an allowed request: it may go anywhere on the decline address's
// own origin, since that site may move its home page.
bool main_frame_may_show(std::string_view uri, bool redirect);

}  // namespace korvella::desktop
