#include "tool_test_support.hpp"

#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "support/proc_file.hpp"

namespace korvella::test {

namespace {

// Every test process gets a TMPDIR of its own, removed when it ends.
class PrivateTempDir : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kv-tools-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::filesystem::path dir_;
};

const auto* const private_temp_dir = ::testing::AddGlobalTestEnvironment(new PrivateTempDir);

}  // namespace

std::optional<char> process_state(long pid) {
  const std::string text = korvella::test::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return std::nullopt;
  return text[paren + 2];
}

long read_pid_file(const std::filesystem::path& file) {
  long pid = -1;
  wait_until(
      [&] {
        std::ifstream in(file);
        return static_cast<bool>(in >> pid);
      },
      GIVE_UP);
  return pid;
}

std::filesystem::path make_case_dir() {
  static std::atomic<int> counter{0};
  auto dir =
      std::filesystem::temp_directory_path() / ("case-" + std::to_string(counter.fetch_add(1)));
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace korvella::test
