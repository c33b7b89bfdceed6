#pragma once
// What the routes that start a background job share: the output format
// fields and their check, and the start itself with its TaskStarted reply.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "forms/form.hpp"
#include "http/reply.hpp"
#include "jobs/output_formats.hpp"
#include "registry/task_registry.hpp"
#include "result.hpp"
#include "runtime.hpp"

namespace korvella::routes {

inline constexpr std::string_view UNSUPPORTED_FORMAT_MESSAGE = "Unsupported output format.";

// The reply of every route that starts a job: {"taskId": id}, sent as a
// generic object.
struct TaskStarted {
  std::string task_id;
};

inline void to_json(nlohmann::json& json, const TaskStarted& started) {
  json = nlohmann::json{{"taskId", started.task_id}};
}

// A converting route's form: the field of its source, then "format" and
// "bitrate" (default DEFAULT_MP3_BITRATE).
inline forms::FormSpec output_format_form(forms::FieldSpec source) {
  return {std::move(source),
          {"format", forms::FieldKind::Text, ""},
          {"bitrate", forms::FieldKind::Text, std::string(jobs::DEFAULT_MP3_BITRATE)}};
}

// The form's accepted output format; for "mp3", the bitrate must be one of
// the list, else the failure is `unsupported_bitrate`.
inline Result<std::string, std::string_view> checked_output_format(
    const forms::Form& form, std::string_view unsupported_bitrate) {
  std::optional<std::string> format = jobs::accept_output_format(form.text("format"));
  if (!format) return {boost::system::in_place_error, UNSUPPORTED_FORMAT_MESSAGE};
  if (*format == "mp3" && !jobs::is_mp3_bitrate(form.text("bitrate")))
    return {boost::system::in_place_error, unsupported_bitrate};
  return {boost::system::in_place_value, std::move(*format)};
}

// Creates a task, starts `make_job(task_id)` in the background and answers
// with the task's id.
template <class MakeJob>
http::Reply start_job(MakeJob make_job) {
  const std::string task_id = registry::TASKS().create_task();
  spawn_background(make_job(task_id));
  return http::json_reply(200, nlohmann::json(TaskStarted{task_id}));
}

}  // namespace korvella::routes
