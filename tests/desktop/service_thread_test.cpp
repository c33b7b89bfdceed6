// Start-up as the program does it: setup_app starts the service on a thread of
// its own, which serves 127.0.0.1:18080 with the tools beside the executable
// and tells the page's watch whether the port is its own.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop_app.hpp"
#include "platform/unique_fd.hpp"
#include "registry/private_tmpdir.hpp"
#include "service.hpp"
#include "support/http_client.hpp"

namespace {

namespace fs = std::filesystem;
namespace desktop = korvella::desktop;
using korvella::test::http_request;

// The reply to GET `target` on the service port, waiting up to 30 s for the
// service to listen.
korvella::test::HttpResponse get_when_listening(const std::string& target) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    try {
      return http_request(korvella::SERVICE_PORT, "GET", target);
    } catch (const std::exception&) {
      if (std::chrono::steady_clock::now() > deadline) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

// What the service thread told the watch, running the main loop here as the
// host does (it holds the default main context while it runs).
desktop::ServiceStatus settled_status(desktop::ServiceWatch& watch) {
  std::optional<desktop::ServiceStatus> heard;
  watch.when_settled([&](const desktop::ServiceStatus& s) { heard = s; });
  bool gave_up = false;
  const guint timer = g_timeout_add_seconds(
      30,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &gave_up);
  while (!heard && !gave_up) g_main_context_iteration(nullptr, TRUE);
  if (!gave_up) g_source_remove(timer);
  if (!heard) throw std::runtime_error("the service thread said nothing in 30 s");
  return *heard;
}

// The program's folder, holding the fake yt-dlp and ffmpeg.
fs::path program_with_tools() {
  const fs::path dir = korvella::test::test_tmpdir() / "program";
  fs::create_directories(dir);
  fs::create_symlink(fs::path(KORVELLA_TEST_DIR) / "fakes" / "yt-dlp", dir / "yt-dlp");
  fs::create_symlink("/usr/bin/ffmpeg", dir / "ffmpeg");
  return dir;
}

// A minimal App for setup_app: no window, the given executable's folder.
struct AppOf {
  explicit AppOf(fs::path folder) : paths(std::move(folder)), app(paths) {}
  desktop::PathResolver paths;
  desktop::App app;
};

TEST(SetupApp, TheServiceThreadServesWithTheToolsOfTheExecutablesFolder) {
  // The program's folder holds the fake yt-dlp, which logs each run. The test
  // executable's own folder holds links to the real tools, so a service that
  // looked there first would leave no log.
  const fs::path program_dir = program_with_tools();
  const fs::path log = korvella::test::test_tmpdir() / "yt-dlp.log";
  ::setenv("FAKE_YTDLP_LOG", log.c_str(), 1);

  AppOf program(program_dir);
  auto watch = std::make_shared<desktop::ServiceWatch>();
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  const auto started = desktop::setup_app(program.app, watch);
  ASSERT_TRUE(started) << started.error();

  const auto status = settled_status(*watch);
  EXPECT_TRUE(status.listening) << status.reason;
  EXPECT_EQ(get_when_listening("/health").status, 200u);
  const auto info =
      http_request(korvella::SERVICE_PORT, "GET",
                   "/youtube/info?url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3DokVideo0001");
  EXPECT_EQ(info.status, 200u) << info.body;

  std::ifstream runs(log);
  std::string first;
  ASSERT_TRUE(std::getline(runs, first)) << "yt-dlp beside the executable never ran";
  EXPECT_EQ(nlohmann::json::parse(first).at("argv").at(0), (program_dir / "yt-dlp").string());
}

TEST(SetupApp, APortHeldByAnotherProgramIsReportedWithTheServicesLine) {
  const fs::path program_dir = program_with_tools();
  const korvella::platform::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(holder) << std::strerror(errno);
  const int on = 1;  // the other test's connections may be in TIME_WAIT
  ::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(korvella::SERVICE_PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  ASSERT_EQ(::listen(holder.get(), 1), 0) << std::strerror(errno);

  AppOf program(program_dir);
  auto watch = std::make_shared<desktop::ServiceWatch>();
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  ASSERT_TRUE(desktop::setup_app(program.app, watch));
  const auto status = settled_status(*watch);
  EXPECT_FALSE(status.listening);
  EXPECT_EQ(status.reason, "Failed to bind 127.0.0.1:18080: Address already in use (os error 98)");
}

}  // namespace
