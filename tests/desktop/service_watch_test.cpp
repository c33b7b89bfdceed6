// What the page is told of the in-process service: nothing before the service
// has listened or stopped, a stop for good, and every answer on the thread
// that runs the main loop.
#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service_watch.hpp"

namespace {

namespace desktop = korvella::desktop;
using desktop::ServiceStatus;

// Printable in a failure.
std::pair<bool, std::string> seen(const ServiceStatus& s) { return {s.listening, s.reason}; }

// Runs every ready source of the default main context without blocking and returns once an
// iteration dispatches nothing, so reports posted from other threads are delivered here.
void run_pending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Two waiters registered early stay silent through a pending run and through a report made on
// another thread; only a main-loop iteration delivers the status, to both.
TEST(ServiceWatch, WaitersHearNothingUntilTheMainLoopTakesTheReport) {
  auto watch = std::make_shared<desktop::ServiceWatch>();
  std::vector<std::pair<bool, std::string>> heard;
  watch->when_settled([&](const ServiceStatus& s) { heard.push_back(seen(s)); });
  watch->when_settled([&](const ServiceStatus& s) { heard.push_back(seen(s)); });
  run_pending();
  EXPECT_TRUE(heard.empty()) << "answered before the service said anything";

  // The thread is joined before the check, so the report is complete yet still undelivered until
  // run_pending.
  std::thread([&] { watch->report_listening(); }).join();
  EXPECT_TRUE(heard.empty()) << "answered on the reporting thread";
  run_pending();
  EXPECT_EQ(heard, (std::vector<std::pair<bool, std::string>>{{true, ""}, {true, ""}}));

  // Once settled, a new waiter is answered during when_settled itself, without running the loop.
  watch->when_settled([&](const ServiceStatus& s) { heard.push_back(seen(s)); });
  EXPECT_EQ(heard.size(), 3u) << "a waiter after the report is answered at once";
}

// Each case's reports are taken by the loop one by one, and then a late waiter reads the settled
// status. A stop replaces listening, but neither listening nor a second stop replaces a stop; e.g.
// stops "first" then "second" settle on "first".
TEST(ServiceWatch, AStopIsFinal) {
  const struct {
    std::vector<ServiceStatus> reports;  // in order, each taken by the loop
    ServiceStatus settled;
  } cases[] = {
      {{{false, "yt-dlp not found (res_dir=/a, exe_dir=/a)"}},
       {false, "yt-dlp not found (res_dir=/a, exe_dir=/a)"}},
      {{{true, ""}, {false, "Server error: Bad file descriptor"}},
       {false, "Server error: Bad file descriptor"}},
      {{{false, "Failed to bind 127.0.0.1:18080: Address already in use"}, {true, ""}},
       {false, "Failed to bind 127.0.0.1:18080: Address already in use"}},
      {{{false, "first"}, {false, "second"}}, {false, "first"}},
  };
  for (const auto& c : cases) {
    auto watch = std::make_shared<desktop::ServiceWatch>();
    for (const auto& report : c.reports) {
      if (report.listening) {
        watch->report_listening();
      } else {
        watch->report_stopped(report.reason);
      }
      run_pending();
    }
    // Relies on a late waiter being answered at once, as the previous test showed.
    ServiceStatus now;
    watch->when_settled([&](const ServiceStatus& s) { now = s; });
    EXPECT_EQ(seen(now), seen(c.settled)) << c.reports.size() << " reports";
  }
}

}  // namespace
