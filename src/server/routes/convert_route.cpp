// POST /convert: an uploaded audio or video file to one audio format.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "forms/task_started.hpp"
#include "http/reply.hpp"
#include "http/runtime.hpp"
#include "jobs/convert_job.hpp"
#include "jobs/output_formats.hpp"
#include "registry/task_registry.hpp"
#include "routes/routes.hpp"

namespace korvella::routes {
namespace {

constexpr std::string_view UNSUPPORTED_FORMAT_MESSAGE = "Unsupported output format.";
constexpr std::string_view UNSUPPORTED_BITRATE_MESSAGE = "Unsupported MP3 bitrate. Choose 128, 192, or 320 kbps.";
constexpr std::string_view EMPTY_UPLOAD_MESSAGE = "The uploaded file is empty.";

forms::FormSpec convert_form() {
  return {{"file", forms::FieldKind::File, ""},
          {"format", forms::FieldKind::Text, ""},
          {"bitrate", forms::FieldKind::Text, std::string(jobs::DEFAULT_MP3_BITRATE)}};
}

// The first check the form fails, if any.
std::optional<std::string_view> refusal(const forms::Form& form, const std::optional<std::string>& format) {
  if (!format) return UNSUPPORTED_FORMAT_MESSAGE;
  if (*format == "mp3" && !jobs::is_mp3_bitrate(form.text("bitrate"))) return UNSUPPORTED_BITRATE_MESSAGE;
  const forms::SpooledFile* upload = form.file("file");
  if (upload == nullptr || upload->size() == 0) return EMPTY_UPLOAD_MESSAGE;
  return std::nullopt;
}

boost::asio::awaitable<http::Reply> handle_convert(ServiceState state, http::Request& req) {
  // The HTTP layer has read the whole form, upload included, before any
  // value is judged.
  if (!req.form) req.form.emplace();
  forms::Form& form = *req.form;

  const std::optional<std::string> format = jobs::accept_output_format(form.text("format"));
  if (const auto message = refusal(form, format)) {
    // The upload's spool file goes before the reply does.
    req.form.reset();
    co_return http::error_response(400, *message);
  }

  const std::string task_id = registry::create_task();
  // The job owns the spool file from here; the request keeps nothing.
  spawn_background(jobs::run_convert_job(std::move(state), task_id, std::move(*form.file("file")), *format,
                                   std::string(form.text("bitrate"))));
  co_return http::json_reply(200, forms::task_started(task_id));
}

}  // namespace

http::Route convert_route(const ServiceState& state) {
  return {http::Method::Post, "/convert",
          [state](http::Request& req) { return handle_convert(state, req); }, http::BodyPolicy::Form,
          convert_form()};
}

}  // namespace korvella::routes
