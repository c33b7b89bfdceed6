// korvella-service: the local media service without a window, for
// development, tests and benchmarks. It takes no options.
#include <system_error>

#include "service.hpp"

namespace fs = std::filesystem;

int main() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  fs::path exe_dir = ec ? fs::path() : exe.parent_path();
  fs::path res_dir = exe_dir;
  if (res_dir.empty()) {
    res_dir = fs::current_path(ec);
    if (ec) res_dir.clear();
  }
  korvella::start_server(std::move(res_dir), std::move(exe_dir));
  return 1;
}
