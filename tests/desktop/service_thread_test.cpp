// Start-up as the program does it: setup_app starts the service on a thread of
// its own, which serves 127.0.0.1:18080 with the tools beside the executable.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop_app.hpp"
#include "registry/private_tmpdir.hpp"
#include "service.hpp"
#include "support/http_client.hpp"

namespace korvella::desktop {
extern const AssetTable TEST_PAGE;
}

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

TEST(SetupApp, TheServiceThreadServesWithTheToolsOfTheExecutablesFolder) {
  // The program's folder holds the fake yt-dlp, which logs each run. The test
  // executable's own folder holds links to the real tools, so a service that
  // looked there first would leave no log.
  const fs::path program_dir = korvella::test::test_tmpdir() / "program";
  fs::create_directories(program_dir);
  fs::create_symlink(fs::path(KORVELLA_TEST_DIR) / "fakes" / "yt-dlp", program_dir / "yt-dlp");
  fs::create_symlink("/usr/bin/ffmpeg", program_dir / "ffmpeg");
  const fs::path log = korvella::test::test_tmpdir() / "yt-dlp.log";
  ::setenv("FAKE_YTDLP_LOG", log.c_str(), 1);

  const auto context = desktop::build_app_context(desktop::AssetProvider(desktop::TEST_PAGE));
  ASSERT_TRUE(context) << context.error();
  const desktop::PathResolver paths(program_dir / "korvella");
  desktop::App app(nullptr, *context, paths);
  const auto started = desktop::setup_app(app);
  ASSERT_TRUE(started) << started.error();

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

}  // namespace
