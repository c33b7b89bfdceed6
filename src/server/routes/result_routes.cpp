// GET /download/{id} and POST /save.
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "http/reply.hpp"
#include "platform/os_error.hpp"
#include "registry/download_registry.hpp"
#include "registry/file_mode.hpp"
#include "routes/result_paths.hpp"
#include "routes/routes.hpp"
#include "routes/save_request.hpp"

namespace korvella::routes {
namespace {

namespace fs = std::filesystem;

boost::asio::awaitable<http::Reply> handle_download(http::Request& req) {
  const std::optional<fs::path> staged = registry::DOWNLOADS().get_download(req.param("id"));
  if (!staged) co_return http::error_response(404, "Download expired or not found.");

  // Open before answering so that an unreadable file still gets its 500;
  // the layer streams the open file and closes it. Only the staged file
  // itself is sent: never what a link in its place leads to, nor a file
  // that has another name too.
  auto file = registry::open_own_file(*staged, registry::FileUse::Read);
  if (!file) co_return http::error_response(500, "Failed to read file.");

  http::Reply reply;
  reply.status = 200;
  reply.headers = {
      {"content-type", "application/octet-stream"},
      {"content-disposition", "attachment; filename=\"" + attachment_name(staged->native()) + "\""},
  };
  reply.body =
      http::FileBody{std::move(file->fd), static_cast<std::uint64_t>(file->status.st_size)};
  co_return reply;
}

// A staged result is kept 0600; the saved file gets the mode any program of
// the user would give it (0666 less the umask).
mode_t user_file_mode() {
  mode_t mask = 022;
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status))
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    std::fclose(status);
  }
  return 0666 & ~mask;
}

// The save itself: blocking file-system calls on this worker thread, no
// suspension once the body is in.
http::Reply save(const SaveRequest& request) {
  // Taken, so that a second save of the same id meanwhile finds nothing; a
  // save that fails puts the entry back, and the user can choose another
  // place for the same result.
  std::optional<registry::StagedDownload> entry =
      registry::DOWNLOADS().take_download(request.download_id);
  if (!entry) return http::error_response(400, "Download expired or not found. Please try again.");
  const fs::path staged = entry->path;
  const auto keep_staged = [&] {
    registry::DOWNLOADS().put_back_download(request.download_id, std::move(*entry));
  };

  const std::string destination = save_destination(request.path, staged.native());
  const std::string_view parent = parent_of(destination);
  if (!parent.empty()) {
    std::error_code ec;
    // A NUL byte would silently cut the path short in the system call.
    if (parent.find('\0') != std::string_view::npos)
      ec = std::make_error_code(std::errc::invalid_argument);
    else
      fs::create_directories(fs::path(parent), ec);
    if (ec) {
      keep_staged();
      return http::error_response(500, "Failed to create destination directory.");
    }
  }
  // The mode is set on the staged file, in its private result directory:
  // once the file has reached the destination folder, whoever else may write
  // there can swap its name for a link to another file of the user's. The
  // move keeps the mode, also when it copies. Only a regular file is saved,
  // and one with another name (another file of the user's) is never changed.
  Result<void> moved = registry::set_regular_file_mode(staged, user_file_mode());
  if (moved) {
    moved = registry::move_file(staged, fs::path(destination));
    if (!moved) (void)registry::set_regular_file_mode(staged, 0600);
  }
  if (!moved) {
    keep_staged();
    return http::error_response(500,
                                "Failed to save file: " + platform::os_error_text(moved.error()));
  }
  // The emptied result directory goes with the entry.
  ::rmdir(staged.parent_path().c_str());
  return http::json_reply(200, nlohmann::json{{"path", destination}, {"saved", true}});
}

boost::asio::awaitable<http::Reply> handle_save(http::Request& req) {
  const auto extracted = extract_save_request(req.header("content-type"), req.body);
  if (!extracted) {
    const BodyRejection rejection = extracted.error();
    co_return http::plain_rejection(rejection.status, rejection.reason);
  }
  co_return save(*extracted);
}

}  // namespace

http::Route download_route() {
  return {http::Method::Get, "/download/{id}", handle_download, http::BodyPolicy::Ignore};
}

http::Route save_route() {
  return {http::Method::Post, "/save", handle_save, http::BodyPolicy::Whole};
}

}  // namespace korvella::routes
