/*
 * Parses yt-dlp's text strictly into JSON, once in each reader, and builds the two replies from
 * typed lookups. A missing or wrongly typed member gives null or nothing, which becomes a default.
 * read_video_info picks a thumbnail in three tiers. read_format_list keeps the MP4 video formats,
 * keeps the first of each height and sorts them by resolution_number through
 * compare_resolution_desc. Both readers parse the same text, so they succeed or fail together.
 */
#include "youtube/video_metadata.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <vector>

namespace korvella::youtube {
namespace {

using nlohmann::json;

// A member of an object; nothing for a missing member or a value that is no
// object.
const json* member(const json& value, const char* key) {
  // Arrays and scalars have no members, so they give null, just like a missing key.
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* string_member(const json& value, const char* key) {
  const json* m = member(value, key);
  // The pointer points into `value`, and is valid only while it lives.
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// Plain non-negative integer literals only: "5.0", "5e0", "-5" and values
// beyond 64 bits (parsed as floats) do not count.
std::optional<std::uint64_t> unsigned_member(const json& value, const char* key) {
  const json* m = member(value, key);
  // Only numbers that nlohmann stores as unsigned pass: "5" does, while "-5" (signed) and "5.0"
  // (float) do not.
  if (!m || !m->is_number_unsigned()) return std::nullopt;
  return m->get<std::uint64_t>();
}

std::string string_or_empty(const json& value, const char* key) {
  const std::string* s = string_member(value, key);
  return s ? *s : std::string();
}

std::string choose_thumbnail(const json& doc, std::string_view video_id) {
  if (const json* list = member(doc, "thumbnails"); list && list->is_array()) {
    // Entries that are not objects, or whose "url" is not a string, are skipped by string_member.
    for (const json& entry : *list) {
      const std::string* url = string_member(entry, "url");
      if (url && url->starts_with("https://")) return *url;
    }
  }
  // "thumbnail" is taken as it is, without checking its scheme.
  if (const std::string* single = string_member(doc, "thumbnail")) return *single;
  return fallback_thumbnail(video_id);
}

// One MP4 choice of the format list.
struct VideoFormat {
  std::string format_id;
  std::string resolution;
  // 0 when the format's "filesize" is missing or not a plain unsigned integer.
  std::uint64_t filesize = 0;
};

std::vector<VideoFormat> mp4_formats(const json& doc) {
  std::vector<VideoFormat> entries;
  const json* formats = member(doc, "formats");
  if (!formats || !formats->is_array()) return entries;
  std::set<std::string, std::less<>> seen;
  for (const json& format : *formats) {
    const std::string* vcodec = string_member(format, "vcodec");
    // Only the exact string "none" drops a format. A missing vcodec counts as video.
    if (vcodec && *vcodec == "none") continue;  // audio only
    const std::string* ext = string_member(format, "ext");
    if (!ext || *ext != "mp4") continue;
    const auto height = unsigned_member(format, "height");
    // A height of 0 is excluded.
    if (!height || *height < 1) continue;
    // For example, height 720 gives the label "720p".
    std::string label = std::to_string(*height) + "p";
    // The first format of each height, in yt-dlp's order, stands for it.
    if (!seen.insert(label).second) continue;
    entries.push_back({string_or_empty(format, "format_id"), std::move(label),
                       unsigned_member(format, "filesize").value_or(0)});
  }
  // Largest first: 360p, 1080p and 720p become 1080p, 720p and 360p.
  std::stable_sort(entries.begin(), entries.end(), [](const VideoFormat& a, const VideoFormat& b) {
    return compare_resolution_desc(a.resolution, b.resolution);
  });
  return entries;
}

}  // namespace

std::string fallback_thumbnail(std::string_view video_id) {
  std::string url(THUMBNAIL_FALLBACK_BASE);
  url += video_id;
  url += THUMBNAIL_FALLBACK_FILE;
  return url;
}

std::optional<json> parse_metadata_document(std::string_view stdout_text) {
  // Strict: one value, white space around it, nothing else; nlohmann would
  // skip a leading byte-order mark, which is something else.
  if (stdout_text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // With allow_exceptions false, bad text gives a discarded value instead of a throw.
  json doc = json::parse(stdout_text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

std::optional<VideoInfo> read_video_info(std::string_view stdout_text, std::string_view video_id) {
  const auto doc = parse_metadata_document(stdout_text);
  if (!doc) return std::nullopt;
  // ordered_json keeps insertion order, so these four assignments fix the key order.
  VideoInfo info = VideoInfo::object();
  info["videoId"] = std::string(video_id);
  info["title"] = string_or_empty(*doc, "title");
  info["channelTitle"] = string_or_empty(*doc, "channel");
  info["thumbnail"] = choose_thumbnail(*doc, video_id);
  return info;
}

std::optional<FormatList> read_format_list(std::string_view stdout_text,
                                           std::string_view video_id) {
  const auto doc = parse_metadata_document(stdout_text);
  if (!doc) return std::nullopt;
  json formats = json::array();
  for (auto& entry : mp4_formats(*doc)) {
    formats.push_back(json{{"format_id", std::move(entry.format_id)},
                           {"resolution", std::move(entry.resolution)},
                           {"filesize", entry.filesize}});
  }
  // Also used when "formats" is missing or not an array.
  if (formats.empty())
    formats.push_back(json{{"format_id", "best"}, {"resolution", "best"}, {"filesize", 0u}});
  // nlohmann::json keeps its keys sorted, so the order they are written in here does not affect
  // the output.
  return FormatList{{"formats", std::move(formats)},
                    {"title", string_or_empty(*doc, "title")},
                    {"videoId", std::string(video_id)}};
}

std::uint64_t resolution_number(std::string_view label) noexcept {
  while (!label.empty() && label.back() == 'p') label.remove_suffix(1);
  // At most one leading '+' is dropped.
  if (!label.empty() && label.front() == '+') label.remove_prefix(1);
  if (label.empty()) return 0;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(label.data(), label.data() + label.size(), value);
  // An overflow, a sign from_chars rejects, or any text left over gives 0. For example, "best"
  // gives 0.
  if (ec != std::errc() || end != label.data() + label.size()) return 0;
  return value;
}

bool compare_resolution_desc(std::string_view a, std::string_view b) noexcept {
  // Strictly greater, so labels with equal numbers are never put before one another.
  return resolution_number(a) > resolution_number(b);
}

}  // namespace korvella::youtube
