// Any text yt-dlp might print: the readers must neither crash nor give a
// reply that breaks the rules every reply keeps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "youtube/video_metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto info = korvella::read_video_info(text, "abcdefghijk");
  const auto formats = korvella::read_format_list(text, "abcdefghijk");
  if (info.has_value() != formats.has_value()) std::abort();
  if (formats) {
    const auto& list = (*formats)["formats"];
    if (!list.is_array() || list.empty()) std::abort();
    for (std::size_t i = 1; i < list.size(); ++i) {
      const auto& prev = list[i - 1]["resolution"].get_ref<const std::string&>();
      const auto& next = list[i]["resolution"].get_ref<const std::string&>();
      if (prev == next || korvella::compare_resolution_desc(next, prev)) std::abort();
    }
    (void)formats->dump();
  }
  if (info) {
    if (!(*info)["thumbnail"].is_string()) std::abort();
    (void)info->dump();
  }
  return 0;
}
