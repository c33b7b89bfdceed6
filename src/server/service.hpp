#pragma once
// Entry of the local media service.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// What a host may ask of the service it starts. The hooks run on the
// service thread.
struct ServiceOptions {
  // Origins admitted beside the app's own, each matched exactly
  // (korvella-service --allow-origin, for the page's development server).
  std::vector<std::string> extra_origins;
  // The service listens: the port is ours.
  std::function<void()> on_listening;
  // The service does not serve, or no longer: the line it wrote to stderr.
  std::function<void(std::string_view reason)> on_stopped;
};

// Finds the tools, clears the staging root of an earlier run and serves
// 127.0.0.1:18080 until the process ends. Returns only when the service could
// not start or stopped serving, after writing its one line to stderr.
void start_server(std::filesystem::path res_dir, std::filesystem::path exe_dir,
                  ServiceOptions options = {});

// Ends every tool process group that the service started, removes every
// job's working directory, upload spool files and the staging root. For the
// moment the process ends (window closed, SIGTERM): returns once done, without
// waiting for any tool; the caller then ends the process. Safe from any
// thread, and more than once.
void shutdown_service() noexcept;

// The first of res_dir/name, exe_dir/name and the bare name that is an
// existing regular file (links followed). In res_dir or exe_dir, the
// program's own folder, the path as it was built. In the current directory
// (the bare name, and res_dir when exe_dir is empty: the program's own path
// could not be read and res_dir fell back to the current directory) only a
// tool that platform::program_only_we_can_change takes counts, as the
// canonical path it checked; for each one refused, one line on stderr names
// the file and why.
std::optional<std::filesystem::path> find_tool(std::string_view name,
                                               const std::filesystem::path& res_dir,
                                               const std::filesystem::path& exe_dir);

// Every route of the service, with its handler state.
http::Router build_router(const ServiceState& state);

struct ServeOptions {
  std::uint16_t port = SERVICE_PORT;  // tests bind 0
  std::vector<std::string> extra_origins;
  std::function<void(std::uint16_t port)> on_listening;  // the bound port
  std::function<void(std::string_view reason)> on_stopped;
};

// Binds SERVICE_HOST:port (backlog 128; a taken port fails) and serves the
// router on the current Runtime. Returns after writing why it could not bind
// or why it stopped serving, and telling on_stopped the same line.
void serve_local(http::Router router, ServeOptions options = {});

}  // namespace korvella
