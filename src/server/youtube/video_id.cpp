#include "youtube/video_id.hpp"

#include <algorithm>

#include "text/ascii.hpp"
#include "url/form_urlencoded.hpp"
#include "url/url.hpp"

namespace korvella::youtube {
namespace {

constexpr std::size_t kVideoIdLength = 11;

bool is_video_id(std::string_view candidate) noexcept {
  return candidate.size() == kVideoIdLength &&
         std::all_of(candidate.begin(), candidate.end(),
                     [](char c) { return text::is_ascii_alphanumeric(c) || c == '-' || c == '_'; });
}

std::optional<std::string> checked(std::string_view candidate) {
  if (!is_video_id(candidate)) return std::nullopt;
  return std::string(candidate);
}

// The path piece after the leading slashes: "///ID/x" gives "ID". The path
// stays percent-encoded, so an escaped character fails the id test.
std::optional<std::string> from_short_link(std::string_view path) {
  const auto start = path.find_first_not_of('/');
  if (start == std::string_view::npos) return std::nullopt;
  path.remove_prefix(start);
  return checked(path.substr(0, path.find('/')));
}

std::optional<std::string> from_watch_address(const url::Url& parsed) {
  // The first "v" pair decides, even when its value is no id.
  for (const auto& [name, value] : url::parse_form_urlencoded(parsed.query.value_or("")))
    if (name == "v") return checked(value);

  constexpr std::string_view kShorts = "/shorts/";
  std::string_view path = parsed.path;
  if (path.substr(0, kShorts.size()) != kShorts) return std::nullopt;
  path.remove_prefix(kShorts.size());
  return checked(path.substr(0, path.find('/')));
}

}  // namespace

std::optional<std::string> extract_video_id(std::string_view url) {
  const auto parsed = url::parse_url(url);
  if (!parsed || !parsed->host) return std::nullopt;
  // Opaque hosts of non-special schemes keep their case; domains are
  // lower-case already.
  const std::string host = text::ascii_lowercase(*parsed->host);
  if (std::ranges::find(SHORT_LINK_HOSTS, host) != SHORT_LINK_HOSTS.end())
    return from_short_link(parsed->path);
  if (std::ranges::find(WATCH_HOSTS, host) != WATCH_HOSTS.end()) return from_watch_address(*parsed);
  return std::nullopt;
}

std::string canonical_video_url(std::string_view video_id) {
  std::string address = "https://www.youtube.com/watch?v=";
  address += video_id;
  return address;
}

}  // namespace korvella::youtube
