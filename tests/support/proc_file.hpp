#pragma once
// Reading a process's entry under /proc while it may end at any moment.
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace korvella::test {

// The whole of a /proc/<pid>/ file; empty once the process is gone. It can
// go between the open and the read, which then fails with ESRCH, and
// libstdc++'s filebuf throws on a failed read.
inline std::string read_proc_file(const std::filesystem::path& file) {
  try {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace korvella::test
