#pragma once
// Serves the embedded page to the web engine on the app's own scheme.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asset_provider.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace korvella::desktop {

// The part of a URI after its authority, without query string and fragment:
// "korvella://localhost/a/b?x#y" -> "/a/b".
std::string_view request_path_of(std::string_view uri);

// The asset key of a request path: one trailing "/" removed, percent-decoded,
// leading "/" dropped, empty meaning "index.html", then "/" + the parts
// joined by "/" (empty parts dropped).
std::string asset_key_for(std::string_view request_path);

// The keys tried in turn: the key, key + ".html", key + "/index.html", and
// "/index.html".
std::vector<std::string> asset_candidates(const std::string& key);

// A file's content type from its name; application/octet-stream when unknown.
std::string_view content_type_for(std::string_view path);

struct ServedAsset {
  std::string path;  // the key that was found
  std::string_view content_type;
  std::vector<std::uint8_t> bytes;
};

// What the page gets for a URI on the app origin; nothing only when not even
// "/index.html" is in the table. Logs a debug line before each fallback.
std::optional<ServedAsset> serve_app_uri(const AssetProvider& assets, std::string_view uri);

// The Content-Security-Policy of every answer on the app origin: scripts of
// the app origin only (no inline script, eval or javascript: address), the
// page's own styles and its style attributes, images of its own, data: and
// https:, fetches to the local service, and nothing else (no frames, plugins,
// fonts, forms or <base>). The bridge is a user script, which no page policy
// touches.
std::string app_page_policy();

// Registers APP_SCHEME on the context, served from `assets`, which must
// outlive the context; each answer carries app_page_policy() unless
// `page_policy` is false.
void register_app_scheme(WebKitWebContext* context, const AssetProvider& assets,
                         bool page_policy = true);

}  // namespace korvella::desktop
