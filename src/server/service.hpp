#pragma once
// Entry of the local media service.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.hpp"
#include "service_state.hpp"

namespace korvella {

inline constexpr std::string_view SERVICE_HOST = "127.0.0.1";
inline constexpr std::uint16_t SERVICE_PORT = 18080;
inline constexpr int LISTEN_BACKLOG = 128;

// The port seam: a Windows build names its tools with ".exe".
#ifdef _WIN32
inline constexpr std::string_view YTDLP_TOOL_NAME = "yt-dlp.exe";
inline constexpr std::string_view FFMPEG_TOOL_NAME = "ffmpeg.exe";
#else
inline constexpr std::string_view YTDLP_TOOL_NAME = "yt-dlp";
inline constexpr std::string_view FFMPEG_TOOL_NAME = "ffmpeg";
#endif

// Finds the tools, clears the staging root of an earlier run and serves
// 127.0.0.1:18080 until the process ends. Returns only when the service could
// not start or stopped serving, after writing its one line to stderr.
void start_server(std::filesystem::path res_dir, std::filesystem::path exe_dir);

// Ends every tool process group that the service started, removes every
// job's working directory, upload spool files and the staging root. For the
// moment the process ends (window closed, SIGTERM): returns once done, without
// waiting for any tool; the caller then ends the process. Safe from any
// thread, and more than once.
void shutdown_service() noexcept;

// The first of res_dir/name, exe_dir/name and the bare name that is an
// existing regular file (links followed); the path as it was built.
std::optional<std::filesystem::path> find_tool(std::string_view name,
                                               const std::filesystem::path& res_dir,
                                               const std::filesystem::path& exe_dir);

// Every route of the service, with its handler state.
http::Router build_router(const ServiceState& state);

// Binds SERVICE_HOST:port (backlog 128; a taken port fails) and serves the
// router on the current Runtime. `on_listening` receives the bound port (tests
// bind port 0). Returns after writing why it could not bind or why it
// stopped serving.
void serve_local(http::Router router, std::uint16_t port = SERVICE_PORT,
                 std::function<void(std::uint16_t)> on_listening = {});

}  // namespace korvella
