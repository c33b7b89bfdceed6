#pragma once
// Finding the video id in a YouTube address the user typed.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace korvella::youtube {

// Hosts whose path carries the id ("https://youtu.be/ID").
inline constexpr std::array<std::string_view, 2> SHORT_LINK_HOSTS{"youtu.be", "www.youtu.be"};
// Hosts whose "v" query pair, or else "/shorts/ID" path, carries the id.
inline constexpr std::array<std::string_view, 3> WATCH_HOSTS{"youtube.com", "www.youtube.com",
                                                             "m.youtube.com"};

// The 11-character id (ASCII letters, digits, "-", "_") of the one video that
// `url` addresses, or nothing when `url` is not such an address. Pure: it
// parses the text only and never asks YouTube.
std::optional<std::string> extract_video_id(std::string_view url);

// "https://www.youtube.com/watch?v=" and the id: the one address that
// yt-dlp is given for a video. The text the user typed never reaches yt-dlp:
// what our parser reads as a YouTube host another URL reader may not (with
// "https://www.youtube.com\@evil.example/watch?v=ID" Python's urlsplit finds
// the host evil.example). `video_id` is one that extract_video_id returned.
std::string canonical_video_url(std::string_view video_id);

}  // namespace korvella::youtube
