// GET /progress/{taskId} and POST /abort/{taskId}, handlers called directly.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "registry/cancel_registry.hpp"
#include "registry/ids.hpp"
#include "registry/private_tmpdir.hpp"
#include "registry/registry_clock.hpp"
#include "registry/task_registry.hpp"
#include "routes/call_handler.hpp"
#include "routes/routes.hpp"

namespace korvella::routes {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr std::string_view TEXT_TYPE = "text/plain; charset=utf-8";
constexpr std::string_view NOT_FOUND = R"({"detail":"Task not found or expired."})";

// Builds a request with the taskId path parameter and calls the progress handler directly, without
// a server or URL decoding.
http::Reply get_progress(const std::string& task_id) {
  auto req = with_param("taskId", task_id);
  req.method = http::Method::Get;
  return call_handler(routes::progress_route(), req);
}

// Same as get_progress, but for the abort handler with POST.
http::Reply post_abort(const std::string& task_id) {
  auto req = with_param("taskId", task_id);
  req.method = http::Method::Post;
  return call_handler(routes::abort_route(), req);
}

// Keys come in byte order, texts never set are null, and progress is a number. In the "done" case,
// completing the task sets progress to 100 and status to done but keeps phase convert and eta "3".
// In the "failed" case, progress 37 is kept and the status is "error". Only the quote and the
// backslash are escaped, and the em dash and é are written as raw UTF-8.
TEST(ProgressRoute, ReportsEveryKeyInByteOrderWithNullForAbsentTexts) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> drive;
    std::string expected;
  };
  const Case cases[] = {
      {"just created", [](const std::string&) {},
       R"({"downloadId":null,"downloaded":null,"error":null,"eta":null,"phase":"download","progress":0,)"
       R"("speed":null,"status":"running","total":null})"},
      {"downloading",
       [](const std::string& id) {
         registry::TASKS().update_progress(id, 42);
         registry::TASKS().set_stage(id, "download", "1.5MiB/s", "3MiB", "10MiB", "00:07");
       },
       R"({"downloadId":null,"downloaded":"3MiB","error":null,"eta":"00:07","phase":"download","progress":42,)"
       R"("speed":"1.5MiB/s","status":"running","total":"10MiB"})"},
      {"done keeps the last stage texts",
       [](const std::string& id) {
         registry::TASKS().set_stage(id, "convert", std::nullopt, std::nullopt, std::nullopt, "3");
         registry::TASKS().complete_task(id, "0b7d3f1c-2a5e-4c8b-9d1f-6e2a4b8c0d3f");
       },
       R"({"downloadId":"0b7d3f1c-2a5e-4c8b-9d1f-6e2a4b8c0d3f","downloaded":null,"error":null,"eta":"3",)"
       R"("phase":"convert","progress":100,"speed":null,"status":"done","total":null})"},
      {"failed keeps its progress; texts escaped only where JSON needs it",
       [](const std::string& id) {
         registry::TASKS().update_progress(id, 37);
         registry::TASKS().fail_task(id, "Bad \"input\" \\ — café");
       },
       R"({"downloadId":null,"downloaded":null,"error":"Bad \"input\" \\ — café","eta":null,"phase":"download",)"
       R"("progress":37,"speed":null,"status":"error","total":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets a fresh task, so what one case's drive did cannot show up in the next.
    const std::string id = registry::TASKS().create_task();
    c.drive(id);
    const http::Reply reply = get_progress(id);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply_header(reply, "content-type"), TEXT_TYPE);
    EXPECT_EQ(body_text(reply), c.expected);
  }
}

TEST(ProgressRoute, AnUnknownIdIsNotFound) {
  // A well-formed but never-created UUID, a non-UUID string and the empty string all get the same
  // 404 body.
  for (const std::string& id :
       {registry::new_uuid_v4(), std::string("not-a-uuid"), std::string("")}) {
    const http::Reply reply = get_progress(id);
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply_header(reply, "content-type"), TEXT_TYPE);
    EXPECT_EQ(body_text(reply), NOT_FOUND);
  }
  // Ids are matched exactly: no trimming, no case folding.
  const std::string id = registry::TASKS().create_task();
  // An uppercase copy of a live id. It must not find the task, and neither must the id with a
  // trailing space.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(get_progress(upper).status, 404u);
  EXPECT_EQ(get_progress(id + " ").status, 404u);
}

// A task lasts 3600 s from creation. At 3599 s both tasks are still found. One second later both
// are gone, whether running or done.
TEST(ProgressRoute, ATaskIsGoneAtItsLifetimeWhateverItsStatus) {
  const std::string running = registry::TASKS().create_task();
  const std::string done = registry::TASKS().create_task();
  registry::TASKS().complete_task(done, "dl");
  registry::advance_registry_clock_for_testing(3600s - 1s);
  EXPECT_EQ(get_progress(running).status, 200u);
  EXPECT_EQ(get_progress(done).status, 200u);
  registry::advance_registry_clock_for_testing(1s);
  EXPECT_EQ(body_text(get_progress(running)), NOT_FOUND);
  EXPECT_EQ(body_text(get_progress(done)), NOT_FOUND);
  // Completing an expired task brings nothing back.
  registry::TASKS().complete_task(running, "dl");
  EXPECT_EQ(get_progress(running).status, 404u);
}

// After break_for_testing on the task registry, progress gives the same 404 and body as for an
// unknown id, not some other status.
TEST(ProgressRoute, ABrokenTaskRegistryAnswersNotFound) {
  run_in_child([] {
    const std::string id = registry::TASKS().create_task();
    registry::TASKS().break_for_testing();
    const http::Reply reply = get_progress(id);
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(body_text(reply), NOT_FOUND);
  });
}

// Abort accepts ids that name no task, a repeat of the same id, and non-ASCII text. Every call
// answers 200 and leaves the id marked as cancelled.
TEST(AbortRoute, AnyIdIsAcceptedAndMarkedRepeatably) {
  const std::string task = registry::TASKS().create_task();
  for (const std::string& id : {task, task, std::string("names no task"), std::string("ünïcode")}) {
    const http::Reply reply = post_abort(id);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply_header(reply, "content-type"), TEXT_TYPE);
    EXPECT_EQ(body_text(reply), R"({"aborted":true})");
    EXPECT_TRUE(registry::CANCELLED_TASKS().is_cancelled(id));
  }
  // Aborting does not touch the record.
  EXPECT_EQ(registry::TASKS().find_task(task)->status, registry::TaskStatus::Running);
}

// The reply stays 200 {"aborted":true} even though the broken cancel registry records nothing, as
// is_cancelled shows.
TEST(AbortRoute, ABrokenCancelRegistryStillAnswersAborted) {
  run_in_child([] {
    registry::CANCELLED_TASKS().break_for_testing();
    const http::Reply reply = post_abort("some-task");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(body_text(reply), R"({"aborted":true})");
    EXPECT_FALSE(registry::CANCELLED_TASKS().is_cancelled("some-task"));
  });
}

}  // namespace
}  // namespace korvella::routes
