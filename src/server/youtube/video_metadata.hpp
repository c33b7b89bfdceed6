#pragma once
// Readers of the JSON document that `yt-dlp -J` prints for one video. Pure
// functions of the text: no tool, no I/O.
//
// Only the members named below are read. A member counts only when it has
// the expected JSON type: a string, or for numbers a plain non-negative
// integer literal that fits 64 bits; anything else takes its default.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvella::youtube {

// YouTube's public thumbnail host, for a video whose document names no
// usable thumbnail. The address is only built, never fetched.
inline constexpr std::string_view THUMBNAIL_FALLBACK_BASE = "https://i.ytimg.com/vi/";
inline constexpr std::string_view THUMBNAIL_FALLBACK_FILE = "/hqdefault.jpg";

// "https://i.ytimg.com/vi/<id>/hqdefault.jpg".
std::string fallback_thumbnail(std::string_view video_id);

// The whole text as one JSON value (white space around it allowed, nothing
// else); nothing when it does not parse.
std::optional<nlohmann::json> parse_metadata_document(std::string_view stdout_text);

// The reply of /youtube/info: a JSON object whose keys keep this order:
// videoId, title (the document's "title"), channelTitle ("channel"),
// thumbnail (the first "thumbnails" element whose "url" starts with
// "https://", else "thumbnail" as it is, else the fallback address).
using VideoInfo = nlohmann::ordered_json;

// The reply of /youtube/formats: a JSON object, keys in byte order:
// formats, title, videoId. formats holds one object per MP4 video format of
// the document's "formats" (keys filesize, format_id, resolution), one per
// height (the first wins), largest first, or the single fallback entry
// {format_id "best", resolution "best", filesize 0} when there is none.
using FormatList = nlohmann::json;

// The two replies for yt-dlp's document `stdout_text` about `video_id`;
// nothing when the text is no JSON.
std::optional<VideoInfo> read_video_info(std::string_view stdout_text, std::string_view video_id);
std::optional<FormatList> read_format_list(std::string_view stdout_text, std::string_view video_id);

// The number in a resolution label: trailing "p"s removed, then an unsigned
// decimal with an optional leading "+". Anything else, or a value beyond
// 64 bits, reads as 0.
std::uint64_t resolution_number(std::string_view label) noexcept;

// Orders labels largest first by resolution_number; for a stable sort.
bool compare_resolution_desc(std::string_view a, std::string_view b) noexcept;

}  // namespace korvella::youtube
