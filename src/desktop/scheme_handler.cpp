/*
 * Answers the web engine's requests on the app scheme from an AssetProvider. request_path_of,
 * asset_key_for and asset_candidates turn a URI into keys that are tried in turn. serve_app_uri
 * returns the first key the provider has, with a content type taken from that key. serve_request
 * wraps the bytes in a response and adds the page policy when asked. register_app_scheme ties
 * serve_request to the context with a heap-allocated Served that the context frees.
 */
#include "scheme_handler.hpp"

#include <webkit2/webkit2.h>

#include <utility>

#include "app_context.hpp"
#include "server/service.hpp"
#include "text/ascii.hpp"
#include "text/percent_decode.hpp"

namespace korvella::desktop {

namespace {

// Matched by suffix without regard to case; the first entry in table order that fits wins.
constexpr std::pair<std::string_view, std::string_view> CONTENT_TYPES[] = {
    {".html", "text/html"},        {".htm", "text/html"},
    {".js", "text/javascript"},    {".mjs", "text/javascript"},
    {".css", "text/css"},          {".json", "application/json"},
    {".map", "application/json"},  {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain"},        {".xml", "application/xml"},
    {".svg", "image/svg+xml"},     {".png", "image/png"},
    {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},         {".webp", "image/webp"},
    {".avif", "image/avif"},       {".ico", "image/vnd.microsoft.icon"},
    {".woff2", "font/woff2"},      {".woff", "font/woff"},
    {".ttf", "font/ttf"},          {".otf", "font/otf"},
    {".wasm", "application/wasm"},
};

// Per-registration data handed to serve_request; assets is borrowed, not owned.
struct Served {
  const AssetProvider* assets;
  bool page_policy;
};

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& served_by = *static_cast<const Served*>(data);
  auto served = serve_app_uri(*served_by.assets, webkit_uri_scheme_request_get_uri(request));
  if (!served) {
    // Only a provider missing even the start page lands here; the engine gets a not-found error
    // for the URI.
    g_autoptr(GError) error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s has no page",
                                          webkit_uri_scheme_request_get_uri(request));
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  // The size is read before the move below, which leaves served->bytes empty.
  const auto size = static_cast<gint64>(served->bytes.size());
  // GBytes takes the buffer over without another copy.
  auto* buffer = new std::vector<std::uint8_t>(std::move(served->bytes));
  g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
      buffer->data(), buffer->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, buffer);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // Copied into a std::string so GTK gets a NUL-terminated string from the string_view.
  webkit_uri_scheme_response_set_content_type(response, std::string(served->content_type).c_str());
  if (served_by.page_policy) {
    // The engine does not ask before it runs a dropped javascript: link, so
    // only the page's policy can keep foreign script out of a page that holds
    // the bridge and the service.
    static const std::string policy = app_page_policy();
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes them over
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace

std::string_view request_path_of(std::string_view uri) {
  if (const auto scheme = uri.find("://"); scheme != std::string_view::npos) {
    uri.remove_prefix(scheme + 3);
    // Skips the authority; a URI with nothing after it, such as an origin alone, leaves an empty
    // path.
    uri.remove_prefix(std::min(uri.find_first_of("/?#"), uri.size()));
  }
  // Without "://", the whole input is taken as a path, cut only at "?" or "#".
  return uri.substr(0, uri.find_first_of("?#"));
}

std::string asset_key_for(std::string_view request_path) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  // Decoding comes before splitting, so an encoded slash becomes a separator.
  std::string path = text::percent_decode(request_path);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = START_PAGE;

  std::string key;
  std::size_t start = 0;
  // Example: "/a//b/" loses its trailing slash, then its leading one, giving "a//b"; the parts
  // "a", "" and "b" join to "/a/b".
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) key.append("/").append(path, start, end - start);
    start = end + 1;
  }
  // The key is empty only when the path held nothing but slashes, such as "///".
  return key.empty() ? "/" + std::string(START_PAGE) : key;
}

std::vector<std::string> asset_candidates(const std::string& key) {
  // The start page comes last, so any path the provider lacks still gets the start page.
  return {key, key + ".html", key + "/index.html", "/" + std::string(START_PAGE)};
}

std::string_view content_type_for(std::string_view path) {
  // With no "/", rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken as the
  // name.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  for (const auto& [suffix, type] : CONTENT_TYPES) {
    // The name must be longer than the suffix, so a file named just ".js" is served as
    // application/octet-stream.
    if (name.size() > suffix.size() &&
        text::ascii_iequals(name.substr(name.size() - suffix.size()), suffix)) {
      return type;
    }
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_app_uri(const AssetProvider& assets, std::string_view uri) {
  const auto candidates = asset_candidates(asset_key_for(request_path_of(uri)));
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (auto bytes = assets.get_asset(candidates[i])) {
      // The content type follows the key found, so "/about" served from "/about.html" gets
      // text/html.
      return ServedAsset{candidates[i], content_type_for(candidates[i]), std::move(*bytes)};
    }
    if (i + 1 < candidates.size()) {
      g_debug("asset %s not found, trying %s", candidates[i].c_str(), candidates[i + 1].c_str());
    }
  }
  return std::nullopt;
}

std::string app_page_policy() {
  const std::string service =
      "http://" + std::string(SERVICE_HOST) + ":" + std::to_string(SERVICE_PORT);
  // Styles: the page's sheet, and the style attributes of the prerendered
  // page (a <style> element stays refused). Images: the sheet's data: icons
  // and the lookups' thumbnails, which YouTube serves over https.
  return "default-src 'none'; script-src 'self'; style-src 'self'; "
         "style-src-attr 'unsafe-inline'; img-src 'self' data: https:; connect-src " +
         service +
         "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; "
         "object-src 'none'";
}

// The context frees the Served through the destroy callback; assets must outlive the context.
void register_app_scheme(WebKitWebContext* context, const AssetProvider& assets, bool page_policy) {
  webkit_web_context_register_uri_scheme(context, std::string(APP_SCHEME).c_str(), serve_request,
                                         new Served{&assets, page_policy},
                                         [](gpointer p) { delete static_cast<Served*>(p); });
}

}  // namespace korvella::desktop
