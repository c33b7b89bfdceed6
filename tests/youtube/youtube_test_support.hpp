#pragma once
// Helpers of the YouTube tests: the service state with the fake yt-dlp, the
// fake's argument log, running route handlers, waiting for a task's end.
#include <stdlib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/http_types.hpp"
#include "registry/task_registry.hpp"
#include "runtime.hpp"
#include "service_state.hpp"
#include "tools/tool_test_support.hpp"

namespace korvella::test {

using namespace std::chrono_literals;

inline std::filesystem::path fake_ytdlp() {
  return std::filesystem::path(KORVELLA_TEST_DIR) / "fakes" / "yt-dlp";
}

inline ServiceState fake_state() { return {fake_ytdlp(), "/usr/bin/ffmpeg"}; }

inline http::Reply call(Runtime& runtime, const http::Route& route, http::Request& req) {
  return run_on(runtime, route.handler(req));
}

inline const std::string& body_of(const http::Reply& reply) {
  return std::get<std::string>(reply.body);
}

inline std::optional<std::string> header_of(const http::Reply& reply, std::string_view name) {
  for (const auto& [key, value] : reply.headers)
    if (key == name) return value;
  return std::nullopt;
}

// The record once the task is no longer running (or nothing after `limit`).
inline std::optional<registry::TaskRecord> wait_for_end(const std::string& task_id,
                                                        std::chrono::milliseconds limit = GIVE_UP) {
  std::optional<registry::TaskRecord> record;
  const bool ended = wait_until(
      [&] {
        record = registry::TASKS().find_task(task_id);
        return record && record->status != registry::TaskStatus::Running;
      },
      limit);
  if (!ended) return std::nullopt;
  return record;
}

// Points FAKE_YTDLP_LOG at a fresh file for the test's lifetime.
class FakeYtdlpLog {
 public:
  explicit FakeYtdlpLog(std::filesystem::path file) : file_(std::move(file)) {
    std::filesystem::remove(file_);
    ::setenv("FAKE_YTDLP_LOG", file_.c_str(), 1);
  }
  ~FakeYtdlpLog() { ::unsetenv("FAKE_YTDLP_LOG"); }
  FakeYtdlpLog(const FakeYtdlpLog&) = delete;
  FakeYtdlpLog& operator=(const FakeYtdlpLog&) = delete;

  // The arguments (after the program) of every run so far, in order.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      out.push_back(nlohmann::json::parse(line).at("args").get<std::vector<std::string>>());
    }
    return out;
  }

 private:
  std::filesystem::path file_;
};

}  // namespace korvella::test
