// POST /convert: an uploaded audio or video file to one audio format.
#include <string>
#include <string_view>
#include <utility>

#include "jobs/convert_job.hpp"
#include "routes/job_start.hpp"
#include "routes/routes.hpp"

namespace korvella::routes {
namespace {

constexpr std::string_view UNSUPPORTED_BITRATE_MESSAGE =
    "Unsupported MP3 bitrate. Choose 128, 192, or 320 kbps.";
constexpr std::string_view EMPTY_UPLOAD_MESSAGE = "The uploaded file is empty.";

// The accepted output format, or the message of the first check the form
// fails.
Result<std::string, std::string_view> checked_form(const forms::Form& form) {
  auto format = checked_output_format(form, UNSUPPORTED_BITRATE_MESSAGE);
  if (!format) return format;
  const forms::SpooledFile* upload = form.file("file");
  if (upload == nullptr || upload->size() == 0)
    return {boost::system::in_place_error, EMPTY_UPLOAD_MESSAGE};
  return format;
}

boost::asio::awaitable<http::Reply> handle_convert(ServiceState state, http::Request& req) {
  // The HTTP layer has read the whole form, upload included, before any
  // value is judged.
  if (!req.form) req.form.emplace();
  forms::Form& form = *req.form;

  auto format = checked_form(form);
  if (!format) {
    // The upload's spool file goes before the reply does.
    req.form.reset();
    co_return http::error_response(400, format.error());
  }
  // The job owns the spool file from here; the request keeps nothing.
  co_return start_job([&](const std::string& task_id) {
    return jobs::run_convert_job(std::move(state), task_id, std::move(*form.file("file")),
                                 std::move(*format), std::string(form.text("bitrate")));
  });
}

}  // namespace

http::Route convert_route(const ServiceState& state) {
  return {http::Method::Post, "/convert",
          [state](http::Request& req) { return handle_convert(state, req); },
          http::BodyPolicy::Form, output_format_form({"file", forms::FieldKind::File, ""})};
}

}  // namespace korvella::routes
