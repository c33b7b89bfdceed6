// Any text yt-dlp might print for `-J`: the readers of /youtube/info and
// /youtube/formats must neither crash nor give a reply that breaks the
// rules every reply keeps.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "youtube/video_metadata.hpp"

namespace {

using namespace korvella;
constexpr std::string_view VIDEO_ID = "abcdefghijk";

// Both readers get this id, and every check expects it back as the reply's "videoId", whatever the
// text itself holds.
void check_info(const youtube::VideoInfo& info) {
  FUZZ_CHECK(info.is_object() && info.size() == 4);
  const char* const keys[] = {"videoId", "title", "channelTitle", "thumbnail"};
  // Exactly four members, all strings, and items() must yield them in this order, so the check
  // fails on a reordered reply as well as on a renamed key.
  std::size_t i = 0;
  for (const auto& [key, value] : info.items()) {
    FUZZ_CHECK(key == keys[i++]);
    FUZZ_CHECK(value.is_string());
  }
  FUZZ_CHECK(info["videoId"] == VIDEO_ID);
  (void)info.dump();  // throws on text that is no UTF-8
}

void check_formats(const youtube::FormatList& reply) {
  FUZZ_CHECK(reply.is_object() && reply.size() == 3);
  FUZZ_CHECK(reply.contains("formats") && reply.contains("title") && reply.contains("videoId"));
  FUZZ_CHECK(reply["title"].is_string());
  FUZZ_CHECK(reply["videoId"] == VIDEO_ID);
  const auto& list = reply["formats"];
  FUZZ_CHECK(list.is_array() && !list.empty());
  for (const auto& entry : list) {
    FUZZ_CHECK(entry.is_object() && entry.size() == 3);
    FUZZ_CHECK(entry.contains("format_id") && entry["format_id"].is_string());
    FUZZ_CHECK(entry.contains("resolution") && entry["resolution"].is_string());
    FUZZ_CHECK(entry.contains("filesize") && entry["filesize"].is_number_unsigned());
    const auto& resolution = entry["resolution"].get_ref<const std::string&>();
    // The reply must hold at least one entry; when the text offers no usable height, a single
    // "best" entry with size 0 stands in.
    if (resolution == "best") {
      // The fallback stands alone.
      FUZZ_CHECK(list.size() == 1);
      FUZZ_CHECK(entry["format_id"] == "best" && entry["filesize"] == 0u);
    } else {
      // A height label reads back unchanged through resolution_number, e.g. "720p" gives 720 and
      // then "720p" again, which rules out "0720p" or "072p".
      FUZZ_CHECK(resolution.size() >= 2 && resolution.back() == 'p' && resolution[0] != '0');
      FUZZ_CHECK(youtube::resolution_number(resolution) > 0);
      FUZZ_CHECK(std::to_string(youtube::resolution_number(resolution)) + "p" == resolution);
    }
  }
  // One entry per height, largest first.
  for (std::size_t i = 1; i < list.size(); ++i) {
    // Neighbours strictly fall in height, e.g. "1080p" before "720p", and the comparator agrees,
    // so no height appears twice.
    const auto& prev = list[i - 1]["resolution"].get_ref<const std::string&>();
    const auto& next = list[i]["resolution"].get_ref<const std::string&>();
    FUZZ_CHECK(prev != next);
    FUZZ_CHECK(!youtube::compare_resolution_desc(next, prev));
    FUZZ_CHECK(youtube::resolution_number(prev) > youtube::resolution_number(next));
  }
  (void)reply.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto info = youtube::read_video_info(text, VIDEO_ID);
  const auto formats = youtube::read_format_list(text, VIDEO_ID);
  // The two readers and the plain document parser accept exactly the same texts.
  FUZZ_CHECK(info.has_value() == formats.has_value());
  FUZZ_CHECK(info.has_value() == youtube::parse_metadata_document(text).has_value());
  if (info) check_info(*info);
  if (formats) check_formats(*formats);
  // The label reader on its own, with the text as a label.
  if (size <= 64) {
    // A text that reads as a label with a positive number ranks level with that number's bare
    // digits, neither placed before the other.
    const std::uint64_t n = youtube::resolution_number(text);
    if (n > 0)
      FUZZ_CHECK(!youtube::compare_resolution_desc(text, std::to_string(n)) &&
                 !youtube::compare_resolution_desc(std::to_string(n), text));
  }
  return 0;
}
