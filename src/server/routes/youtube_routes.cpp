// POST /youtube/convert and POST /youtube/download-video: the two jobs that
// fetch from YouTube.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "jobs/youtube_audio_job.hpp"
#include "jobs/youtube_video_job.hpp"
#include "routes/job_start.hpp"
#include "routes/routes.hpp"
#include "youtube/video_id.hpp"

namespace korvella::routes {
namespace {

constexpr std::string_view UNSUPPORTED_BITRATE_MESSAGE = "Unsupported MP3 bitrate.";
constexpr std::string_view CONVERT_INVALID_URL_MESSAGE =
    "Please provide a valid YouTube video URL.";
constexpr std::string_view DOWNLOAD_VIDEO_INVALID_URL_MESSAGE = "Invalid YouTube URL.";
constexpr std::string_view DEFAULT_FORMAT_ID = "best";

forms::FormSpec youtube_download_video_form() {
  return {{"url", forms::FieldKind::Text, ""},
          {"format_id", forms::FieldKind::Text, std::string(DEFAULT_FORMAT_ID)}};
}

// The HTTP layer has read the whole form before the handler runs; from the
// first check to the reply nothing waits. yt-dlp gets the address built from
// the id, not the text that was checked.
boost::asio::awaitable<http::Reply> handle_youtube_convert(ServiceState state, http::Request& req) {
  const forms::Form empty;
  const forms::Form& form = req.form ? *req.form : empty;

  auto format = checked_output_format(form, UNSUPPORTED_BITRATE_MESSAGE);
  if (!format) co_return http::error_response(400, format.error());
  std::optional<std::string> video_id = youtube::extract_video_id(form.text("url"));
  if (!video_id) co_return http::error_response(400, CONVERT_INVALID_URL_MESSAGE);

  std::string url = youtube::canonical_video_url(*video_id);
  co_return start_job([&](const std::string& task_id) {
    return jobs::run_youtube_audio_job(std::move(state), task_id, std::move(url),
                                       std::move(*format), std::string(form.text("bitrate")),
                                       std::move(*video_id));
  });
}

boost::asio::awaitable<http::Reply> handle_youtube_download_video(ServiceState state,
                                                                  http::Request& req) {
  const forms::Form empty;
  const forms::Form& form = req.form ? *req.form : empty;

  std::optional<std::string> video_id = youtube::extract_video_id(form.text("url"));
  if (!video_id) co_return http::error_response(400, DOWNLOAD_VIDEO_INVALID_URL_MESSAGE);

  std::string url = youtube::canonical_video_url(*video_id);
  // The format id goes on as received: not trimmed, not checked.
  co_return start_job([&](const std::string& task_id) {
    return jobs::run_youtube_video_job(std::move(state), task_id, std::move(url),
                                       std::string(form.text("format_id")), std::move(*video_id));
  });
}

}  // namespace

http::Route youtube_convert_route(const ServiceState& state) {
  return {http::Method::Post, "/youtube/convert",
          [state](http::Request& req) { return handle_youtube_convert(state, req); },
          http::BodyPolicy::Form, output_format_form({"url", forms::FieldKind::Text, ""})};
}

http::Route youtube_download_video_route(const ServiceState& state) {
  return {http::Method::Post, "/youtube/download-video",
          [state](http::Request& req) { return handle_youtube_download_video(state, req); },
          http::BodyPolicy::Form, youtube_download_video_form()};
}

}  // namespace korvella::routes
