#include "service.hpp"

#include <cstdio>
#include <memory>
#include <system_error>

#include "http/http_server.hpp"
#include "platform/os_error.hpp"
#include "platform/ownership.hpp"
#include "registry/leftovers.hpp"
#include "registry/stale_leftovers.hpp"
#include "registry/temp_files.hpp"
#include "routes/routes.hpp"
#include "runtime.hpp"
#include "service_state.hpp"
#include "text/unicode_text.hpp"

namespace korvella {
namespace fs = std::filesystem;
using platform::os_error_text;

namespace {

// One line, flushed at once: the output is often a pipe or a file.
void write_line(std::FILE* stream, const std::string& line) {
  std::fputs(line.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

std::string display(const fs::path& path) { return text::utf8_lossy(path.native()); }

// Why the service does not serve: on stderr, and to the host that started it.
void report_stop(const std::function<void(std::string_view)>& on_stopped,
                 const std::string& reason) {
  write_line(stderr, reason);
  if (on_stopped) on_stopped(reason);
}

std::string not_found_line(std::string_view tool, const fs::path& res_dir,
                           const fs::path& exe_dir) {
  return std::string(tool) + " not found (res_dir=" + display(res_dir) +
         ", exe_dir=" + display(exe_dir) + ")";
}

// Why a tool in the current directory is not taken: "ignoring ./yt-dlp
// (/tmp/yt-dlp): /tmp may be written by another account".
std::string ignored_line(const fs::path& shown_as, const platform::ProgramRefusal& refusal) {
  std::string line = "ignoring " + display(shown_as);
  if (!refusal.resolved.empty() && refusal.resolved != shown_as)
    line += " (" + display(refusal.resolved) + ")";
  return line + ": " + text::utf8_lossy(refusal.why);
}

}  // namespace

std::optional<fs::path> find_tool(std::string_view name, const fs::path& res_dir,
                                  const fs::path& exe_dir) {
  struct Place {
    const fs::path* dir;  // nullptr: the bare name
    bool shared;          // may be the current directory
  };
  // Without the program's own folder, res_dir is the current directory.
  const Place places[] = {{&res_dir, exe_dir.empty()}, {&exe_dir, false}, {nullptr, true}};
  fs::path refused;  // res_dir as the current directory and the bare name: one file, one line
  for (const Place& place : places) {
    if (place.dir && place.dir->empty()) continue;
    const fs::path candidate = place.dir ? *place.dir / name : fs::path(name);
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
    if (!place.shared) return candidate;
    // The current directory may be a shared folder (a download folder, /tmp):
    // a program there that another account could put down or swap would run
    // as the user. Checked once; the jobs then run the path that was checked.
    auto checked = platform::program_only_we_can_change(candidate);
    if (checked) return std::move(*checked);
    if (!refused.empty() && checked.error().resolved == refused) continue;
    refused = checked.error().resolved;
    const fs::path shown_as = place.dir ? candidate : fs::path(".") / name;
    write_line(stderr, ignored_line(shown_as, checked.error()));
  }
  return std::nullopt;
}

http::Router build_router(const ServiceState& state) {
  http::Router router;
  router.add(routes::health_route());
  router.add(routes::convert_route(state));
  router.add(routes::save_route());
  router.add(routes::download_route());
  router.add(routes::progress_route());
  router.add(routes::youtube_info_route(state));
  router.add(routes::youtube_formats_route(state));
  router.add(routes::youtube_convert_route(state));
  router.add(routes::youtube_download_video_route(state));
  router.add(routes::abort_route());
  return router;
}

void serve_local(http::Router router, ServeOptions options) {
  Runtime* runtime = Runtime::current();
  if (!runtime) return report_stop(options.on_stopped, "Failed to create runtime: no runtime");
  http::HttpServer server(std::move(router), *runtime, std::move(options.extra_origins));
  const std::uint16_t port = options.port;
  if (const auto listening = server.listen(SERVICE_HOST, port, LISTEN_BACKLOG); !listening) {
    return report_stop(options.on_stopped, "Failed to bind 127.0.0.1:" + std::to_string(port) +
                                               ": " + os_error_text(listening.error()));
  }
  write_line(stdout,
             "Korvella local service listening on 127.0.0.1:" + std::to_string(server.port()));
  if (options.on_listening) options.on_listening(server.port());
  const auto ec = server.serve();
  report_stop(options.on_stopped, "Server error: " + os_error_text(ec));
}

void shutdown_service() noexcept { registry::LEFTOVERS().end_all(); }

void start_server(fs::path res_dir, fs::path exe_dir, ServiceOptions options) {
  const auto ytdlp = find_tool(YTDLP_TOOL_NAME, res_dir, exe_dir);
  if (!ytdlp)
    return report_stop(options.on_stopped, not_found_line(YTDLP_TOOL_NAME, res_dir, exe_dir));
  const auto ffmpeg = find_tool(FFMPEG_TOOL_NAME, res_dir, exe_dir);
  if (!ffmpeg)
    return report_stop(options.on_stopped, not_found_line(FFMPEG_TOOL_NAME, res_dir, exe_dir));

  registry::remove_stale_leftovers(registry::system_temp_dir());
  const ServiceState state{*ytdlp, *ffmpeg};
  auto router = build_router(state);

  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::system_error& e) {
    return report_stop(options.on_stopped, "Failed to create runtime: " + os_error_text(e.code()));
  }
  ServeOptions serve;
  serve.extra_origins = std::move(options.extra_origins);
  if (options.on_listening) serve.on_listening = [&](std::uint16_t) { options.on_listening(); };
  serve.on_stopped = std::move(options.on_stopped);
  serve_local(std::move(router), std::move(serve));
}

}  // namespace korvella
