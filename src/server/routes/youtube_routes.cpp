// The four YouTube routes: the two lookups and the two jobs that fetch.
#include <string>
#include <utility>

#include "forms/task_started.hpp"
#include "http/reply.hpp"
#include "http/runtime.hpp"
#include "jobs/output_formats.hpp"
#include "jobs/youtube_audio_job.hpp"
#include "jobs/youtube_video_job.hpp"
#include "registry/task_registry.hpp"
#include "routes/routes.hpp"
#include "tools/runners.hpp"
#include "youtube/metadata_lookup.hpp"
#include "youtube/video_id.hpp"

namespace korvella::routes {
namespace {

constexpr std::string_view UNSUPPORTED_FORMAT_MESSAGE = "Unsupported output format.";
constexpr std::string_view UNSUPPORTED_BITRATE_MESSAGE = "Unsupported MP3 bitrate.";
constexpr std::string_view CONVERT_INVALID_URL_MESSAGE = "Please provide a valid YouTube video URL.";
constexpr std::string_view DOWNLOAD_VIDEO_INVALID_URL_MESSAGE = "Invalid YouTube URL.";
constexpr std::string_view DEFAULT_FORMAT_ID = "best";

forms::FormSpec youtube_convert_form() {
  return {{"url", forms::FieldKind::Text, ""},
          {"format", forms::FieldKind::Text, ""},
          {"bitrate", forms::FieldKind::Text, std::string(jobs::DEFAULT_MP3_BITRATE)}};
}

forms::FormSpec youtube_download_video_form() {
  return {{"url", forms::FieldKind::Text, ""}, {"format_id", forms::FieldKind::Text, std::string(DEFAULT_FORMAT_ID)}};
}

// The HTTP layer has read the whole form before the handler runs; from the
// first check to the reply nothing waits.
boost::asio::awaitable<http::Reply> handle_youtube_convert(ServiceState state, http::Request& req) {
  const forms::Form empty;
  const forms::Form& form = req.form ? *req.form : empty;

  const std::optional<std::string> format = jobs::accept_output_format(form.text("format"));
  if (!format) co_return http::error_response(400, UNSUPPORTED_FORMAT_MESSAGE);
  if (*format == "mp3" && !jobs::is_mp3_bitrate(form.text("bitrate")))
    co_return http::error_response(400, UNSUPPORTED_BITRATE_MESSAGE);
  std::optional<std::string> video_id = youtube::extract_video_id(form.text("url"));
  if (!video_id) co_return http::error_response(400, CONVERT_INVALID_URL_MESSAGE);

  // yt-dlp gets the address built from the id, not the text we checked.
  std::string url = youtube::canonical_video_url(*video_id);
  const std::string task_id = registry::create_task();
  spawn_background(jobs::run_youtube_audio_job(std::move(state), task_id, std::move(url), *format,
                                         std::string(form.text("bitrate")), std::move(*video_id)));
  co_return http::json_reply(200, forms::task_started(task_id));
}

boost::asio::awaitable<http::Reply> handle_youtube_download_video(ServiceState state, http::Request& req) {
  const forms::Form empty;
  const forms::Form& form = req.form ? *req.form : empty;

  std::optional<std::string> video_id = youtube::extract_video_id(form.text("url"));
  if (!video_id) co_return http::error_response(400, DOWNLOAD_VIDEO_INVALID_URL_MESSAGE);

  std::string url = youtube::canonical_video_url(*video_id);
  const std::string task_id = registry::create_task();
  // The format id goes on as received: not trimmed, not checked.
  spawn_background(jobs::run_youtube_video_job(std::move(state), task_id, std::move(url),
                                         std::string(form.text("format_id")), std::move(*video_id)));
  co_return http::json_reply(200, forms::task_started(task_id));
}

}  // namespace

http::Route youtube_info_route(const ServiceState& state) {
  return {http::Method::Get, "/youtube/info",
          [state](http::Request& req) { return youtube::handle_youtube_info(state, req, tools::METADATA_TIMEOUT); }};
}

http::Route youtube_formats_route(const ServiceState& state) {
  return {http::Method::Get, "/youtube/formats",
          [state](http::Request& req) { return youtube::handle_youtube_formats(state, req, tools::METADATA_TIMEOUT); }};
}

http::Route youtube_convert_route(const ServiceState& state) {
  return {http::Method::Post, "/youtube/convert",
          [state](http::Request& req) { return handle_youtube_convert(state, req); }, http::BodyPolicy::Form,
          youtube_convert_form()};
}

http::Route youtube_download_video_route(const ServiceState& state) {
  return {http::Method::Post, "/youtube/download-video",
          [state](http::Request& req) { return handle_youtube_download_video(state, req); },
          http::BodyPolicy::Form, youtube_download_video_form()};
}

}  // namespace korvella::routes
