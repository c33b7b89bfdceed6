/*
 * Registers a googletest global environment that creates a unique directory under the system temp
 * path with mkdtemp before any test runs, points TMPDIR at it, and removes it after all tests;
 * test_tmpdir hands out that path, which it keeps in a function-local static.
 */
#include "registry/private_tmpdir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace korvella::test {
namespace {

class PrivateTmpdir : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string base = std::filesystem::temp_directory_path() / "korvella-test-XXXXXX";
    std::string buffer = base;
    if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir() = buffer;
    ::setenv("TMPDIR", buffer.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir(), ec);
  }
  static std::filesystem::path& dir() {
    static std::filesystem::path d;
    return d;
  }
};

// The registration runs during static initialisation, so the environment is in place before
// RUN_ALL_TESTS starts any test.
[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new PrivateTmpdir);

}  // namespace

const std::filesystem::path& test_tmpdir() { return PrivateTmpdir::dir(); }

}  // namespace korvella::test
