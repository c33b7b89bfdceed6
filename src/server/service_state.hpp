#pragma once
#include <filesystem>

namespace korvella {

// Handler state: where the two tools were found. Set once at start, then
// copied into every handler and job.
struct ServiceState {
  std::filesystem::path ytdlp_path;
  std::filesystem::path ffmpeg_path;
};

}  // namespace korvella
