#include "youtube/metadata_lookup.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "http/reply.hpp"
#include "youtube/url_query.hpp"
#include "youtube/video_id.hpp"
#include "youtube/video_metadata.hpp"

namespace korvella::youtube {
namespace {

// yt-dlp's standard output, or nothing when it could not be run, ran out of
// time or exited with a code other than 0. The runner's own text and
// yt-dlp's standard error are dropped: the client gets fixed messages.
boost::asio::awaitable<std::optional<std::string>> fetch_document(std::filesystem::path ytdlp_path,
                                                                  std::string url, std::chrono::seconds limit) {
  auto run = co_await tools::run_with_timeout(build_metadata_command(ytdlp_path, url), limit);
  if (!run || run->exit_code != 0) co_return std::nullopt;
  co_return std::move(run->stdout_text);
}

// The decoded "url" value, or the layer's plain-text refusal.
std::variant<std::string, http::Reply> url_of(const http::Request& req) {
  std::optional<std::string_view> raw;
  if (req.query) raw = *req.query;
  auto query = extract_url_query(raw);
  if (auto* reason = std::get_if<std::string>(&query)) return http::plain_rejection(400, *reason);
  return std::move(std::get<UrlQuery>(query).url);
}

}  // namespace

tools::ToolCommand build_metadata_command(const std::filesystem::path& ytdlp_path, std::string_view url) {
  return tools::ToolCommand{ytdlp_path, {"-J", "--no-playlist", "--no-warnings", "--no-color", std::string(url)}};
}

boost::asio::awaitable<http::Reply> handle_youtube_info(ServiceState state, const http::Request& req,
                                                        std::chrono::seconds limit) {
  auto url = url_of(req);
  if (auto* refused = std::get_if<http::Reply>(&url)) co_return std::move(*refused);
  const std::string& address = std::get<std::string>(url);

  const std::optional<std::string> video_id = extract_video_id(address);
  if (!video_id) co_return http::error_response(400, INFO_INVALID_URL_MESSAGE);

  const std::optional<std::string> document =
      co_await fetch_document(state.ytdlp_path, canonical_video_url(*video_id), limit);
  if (!document) co_return http::error_response(400, INFO_FETCH_FAILED_MESSAGE);

  const auto info = read_video_info(*document, *video_id);
  if (!info) co_return http::error_response(500, METADATA_PARSE_FAILED_MESSAGE);
  co_return http::json_reply(200, *info);
}

boost::asio::awaitable<http::Reply> handle_youtube_formats(ServiceState state, const http::Request& req,
                                                           std::chrono::seconds limit) {
  auto url = url_of(req);
  if (auto* refused = std::get_if<http::Reply>(&url)) co_return std::move(*refused);
  const std::string& address = std::get<std::string>(url);

  const std::optional<std::string> video_id = extract_video_id(address);
  if (!video_id) co_return http::error_response(400, FORMATS_INVALID_URL_MESSAGE);

  const std::optional<std::string> document =
      co_await fetch_document(state.ytdlp_path, canonical_video_url(*video_id), limit);
  if (!document) co_return http::error_response(400, FORMATS_FETCH_FAILED_MESSAGE);

  const auto formats = read_format_list(*document, *video_id);
  if (!formats) co_return http::error_response(500, METADATA_PARSE_FAILED_MESSAGE);
  co_return http::json_reply(200, *formats);
}

}  // namespace korvella::youtube
