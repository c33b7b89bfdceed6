/*
 * Starts the real service once per test process and hands out its port and paths. start makes a
 * private root with mkdtemp and points TMPDIR at its tmp directory. It links ffmpeg and the fake
 * yt-dlp into a tools directory beside it and builds the router from their paths. It then serves
 * that router on a detached thread and blocks until the server reports its port. test_service runs
 * start on first use, and make_test_dir adds fresh directories in the same root.
 */
#include "support/test_service.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "runtime.hpp"
#include "service.hpp"

namespace korvella::test {
namespace fs = std::filesystem;

namespace {

// KORVELLA_TEST_TMP, when set, replaces /tmp as the base; mkdtemp rewrites the trailing X's in
// place, hence the mutable string.
fs::path make_private_temp_root() {
  const char* base = std::getenv("KORVELLA_TEST_TMP");
  std::string pattern = (base ? fs::path(base) : fs::path("/tmp")) / "korvella-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

TestService* start() {
  auto* service = new TestService;
  service->temp_dir = make_private_temp_root() / "tmp";
  fs::create_directories(service->temp_dir);
  // Everything the service puts under the system temporary directory lands
  // here, so parallel test processes never share a staging root.
  ::setenv("TMPDIR", service->temp_dir.c_str(), 1);

  service->tools_dir = service->temp_dir.parent_path() / "tools";
  fs::create_directories(service->tools_dir);
  fs::create_symlink("/usr/bin/ffmpeg", service->tools_dir / "ffmpeg");
  fs::create_symlink(fs::path(KORVELLA_TEST_DIR) / "fakes" / "yt-dlp",
                     service->tools_dir / "yt-dlp");
  service->state = {service->tools_dir / "yt-dlp", service->tools_dir / "ffmpeg"};

  // Never torn down: the process ends with _exit once the tests are done.
  new Runtime(4);
  std::promise<std::uint16_t> listening;
  auto port = listening.get_future();
  std::thread([&listening, router = build_router(service->state)]() mutable {
    ServeOptions options;
    options.port = 0;
    // Port 0 lets the system pick a free port; the callback hands the chosen one to the promise
    // that port.get() below waits on.
    options.on_listening = [&listening](std::uint16_t p) { listening.set_value(p); };
    serve_local(std::move(router), std::move(options));
  }).detach();
  service->port = port.get();
  return service;
}

}  // namespace

const TestService& test_service() {
  // A function-local static is initialised once, even when several threads make the first call
  // together, so start runs only once.
  static TestService* service = start();
  return *service;
}

fs::path make_test_dir(const char* prefix) {
  std::string pattern = (test_service().temp_dir.parent_path() / (std::string(prefix) + "-XXXXXX"));
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace korvella::test
