// The task and result routes behind the real HTTP layer, on a free port.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "http/http_server.hpp"
#include "http/router.hpp"
#include "registry/cancel_registry.hpp"
#include "registry/download_registry.hpp"
#include "registry/private_tmpdir.hpp"
#include "registry/task_registry.hpp"
#include "registry/test_files.hpp"
#include "routes/routes.hpp"
#include "runtime.hpp"
#include "support/http_client.hpp"

namespace korvella::routes {
namespace {

namespace fs = std::filesystem;
using test::http_request;
using test::read_file;
using test::test_tmpdir;
using test::write_file;

// The four routes on their own server; it runs until the process ends.
std::uint16_t port() {
  // The lambda runs once, on the first call to port(). The runtime and server are made with new
  // and never freed, so they outlive every test. Port 0 lets the system pick a free port, which
  // server->port() then reports.
  static const std::uint16_t p = [] {
    http::Router router;
    router.add(routes::save_route());
    router.add(routes::download_route());
    router.add(routes::progress_route());
    router.add(routes::abort_route());
    auto* runtime = new Runtime(2);
    auto* server = new http::HttpServer(std::move(router), *runtime);
    if (!server->listen("127.0.0.1", 0, 128)) throw std::runtime_error("cannot listen");
    // serve() runs on a detached thread, so the tests can make blocking requests against it from
    // the main thread.
    std::thread([server] { server->serve(); }).detach();
    return server->port();
  }();
  return p;
}

// Writes the bytes to "job-<name>" in the test temp dir, then stages that file in the download
// registry under the name. value() throws if staging failed. The returned id is the one the
// /download and /save routes take.
std::string stage(const std::string& name, const std::string& bytes) {
  const fs::path source = test_tmpdir() / ("job-" + name);
  write_file(source, bytes);
  return registry::DOWNLOADS().stage_download(source, name).value();
}

TEST(TaskResultHttp, DownloadSendsTheFileWithItsHeadersAndHeadSendsNoBody) {
  // 3 MiB plus 11 bytes, i.e. 3145739 bytes. They are pseudo-random from a fixed seed of 7, so
  // every run sends the same data.
  std::string bytes((3 << 20) + 11, '\0');
  std::mt19937 gen(7);
  for (char& c : bytes) c = static_cast<char>(gen());
  const std::string id = stage("converted.mp3", bytes);

  const auto got = http_request(port(), "GET", "/download/" + id);
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.header("content-type"), "application/octet-stream");
  EXPECT_EQ(got.header("content-disposition"), "attachment; filename=\"converted.mp3\"");
  EXPECT_EQ(got.header("content-length"), std::to_string(bytes.size()));
  EXPECT_EQ(got.header("access-control-allow-origin"), "*");
  // EXPECT_TRUE is used instead of EXPECT_EQ so that a failure does not print two 3 MiB strings.
  EXPECT_TRUE(got.body == bytes) << "body of " << got.body.size() << " bytes differs";

  // HEAD repeats the GET's length and disposition headers but sends no body.
  const auto head = http_request(port(), "HEAD", "/download/" + id);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), std::to_string(bytes.size()));
  EXPECT_EQ(head.header("content-disposition"), "attachment; filename=\"converted.mp3\"");
  EXPECT_EQ(head.body, "");
  // The download is still registered after both fetches, so serving it does not use it up.
  EXPECT_TRUE(registry::DOWNLOADS().get_download(id));

  const auto unknown = http_request(port(), "GET", "/download/no-such-id");
  EXPECT_EQ(unknown.status, 404u);
  // The 404 body is JSON text, yet its content type is text/plain.
  EXPECT_EQ(unknown.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(unknown.body, R"({"detail":"Download expired or not found."})");
}

TEST(TaskResultHttp, SaveRefusesATextBodyAndThenSavesAJsonOne) {
  const std::string id = stage("take.wav", "RIFF");
  const fs::path dest = test_tmpdir() / "saved" / "take";
  const std::string body = nlohmann::json{{"downloadId", id}, {"path", dest.string()}}.dump();

  // A text/plain body is refused with 415 before the registry is touched, so the staged download
  // is still there afterwards.
  const auto refused =
      http_request(port(), "POST", "/save", {{"Content-Type", "text/plain"}}, body);
  EXPECT_EQ(refused.status, 415u);
  EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body, "Expected request with `Content-Type: application/json`");
  EXPECT_TRUE(registry::DOWNLOADS().get_download(id));

  const auto saved = http_request(port(), "POST", "/save",
                                  {{"Content-Type", "application/json; charset=utf-8"}}, body);
  EXPECT_EQ(saved.status, 200u);
  // The saved path gets ".wav" added from the staged name "take.wav". nlohmann::json objects sort
  // their keys, so "path" comes before "saved", as in the server's reply.
  EXPECT_EQ(saved.body, nlohmann::json({{"path", dest.string() + ".wav"}, {"saved", true}}).dump());
  EXPECT_EQ(read_file(dest.string() + ".wav"), "RIFF");
  EXPECT_EQ(saved.header("access-control-allow-origin"), "*");
}

TEST(TaskResultHttp, ProgressAndAbortSeeTheDecodedTaskId) {
  const std::string id = registry::TASKS().create_task();
  registry::TASKS().update_progress(id, 12);
  const auto progress = http_request(port(), "GET", "/progress/" + id);
  EXPECT_EQ(progress.status, 200u);
  EXPECT_EQ(progress.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(nlohmann::json::parse(progress.body)["progress"], 12);

  // The path parameter is percent-decoded, including %2F. That gives "a b/c", and the encoded
  // slash does not split the route.
  const auto aborted = http_request(port(), "POST", "/abort/a%20b%2Fc");
  EXPECT_EQ(aborted.status, 200u);
  EXPECT_EQ(aborted.body, R"({"aborted":true})");
  EXPECT_TRUE(registry::CANCELLED_TASKS().is_cancelled("a b/c"));

  EXPECT_EQ(http_request(port(), "GET", "/progress/nobody").status, 404u);
  // /abort exists only for POST, so a GET on it gets 405 rather than 404.
  EXPECT_EQ(http_request(port(), "GET", "/abort/" + id).status, 405u);
}

}  // namespace
}  // namespace korvella::routes
