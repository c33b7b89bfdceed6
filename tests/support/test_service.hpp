#pragma once
// The real service, started once per test process on a free loopback port,
// with a private temporary directory and the test tools beside it.
#include <cstdint>
#include <filesystem>

#include "service_state.hpp"

namespace korvella::test {

struct TestService {
  std::uint16_t port = 0;
  std::filesystem::path temp_dir;   // the service's TMPDIR, private to this process
  std::filesystem::path tools_dir;  // holds ffmpeg and the fake yt-dlp
  ServiceState state;
};

// Starts the service on first use; later calls return the same one.
const TestService& test_service();

// A fresh private directory under the test's temporary directory.
std::filesystem::path make_test_dir(const char* prefix = "case");

}  // namespace korvella::test
