// GET /progress/{taskId} and POST /abort/{taskId}.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "http/reply.hpp"
#include "registry/cancel_registry.hpp"
#include "registry/task_registry.hpp"
#include "routes/routes.hpp"

namespace korvella::routes {
namespace {

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  if (text) return *text;
  return nullptr;
}

boost::asio::awaitable<http::Reply> handle_progress(http::Request& req) {
  // Purge and lookup are two lock cycles; the record is a copy, so the reply
  // is built without any lock held.
  registry::TaskRegistry& tasks = registry::TASKS();
  tasks.purge_expired_tasks();
  const std::optional<registry::TaskRecord> record = tasks.find_task(req.param("taskId"));
  if (!record) co_return http::error_response(404, "Task not found or expired.");

  nlohmann::json report = nlohmann::json::object();
  report["downloadId"] = text_or_null(record->download_id);
  report["downloaded"] = text_or_null(record->downloaded);
  report["error"] = text_or_null(record->error);
  report["eta"] = text_or_null(record->eta);
  report["phase"] = record->phase;
  report["progress"] = static_cast<unsigned>(record->progress);
  report["speed"] = text_or_null(record->speed);
  report["status"] = std::string(to_string(record->status));
  report["total"] = text_or_null(record->total);
  co_return http::json_reply(200, report);
}

boost::asio::awaitable<http::Reply> handle_abort(http::Request& req) {
  // Whether the id names a task is not checked. The yt-dlp and FFmpeg
  // runners act on the request (they kill their tool and fail, and the job
  // ends its task with that step's message); ending the task clears it.
  registry::CANCELLED_TASKS().request_cancel(req.param("taskId"));
  co_return http::json_reply(200, nlohmann::json{{"aborted", true}});
}

}  // namespace

http::Route progress_route() {
  return {http::Method::Get, "/progress/{taskId}", handle_progress, http::BodyPolicy::Ignore};
}

http::Route abort_route() {
  return {http::Method::Post, "/abort/{taskId}", handle_abort, http::BodyPolicy::Ignore};
}

}  // namespace korvella::routes
