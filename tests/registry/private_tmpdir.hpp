#pragma once
// Every test process gets a private TMPDIR of its own before any test runs,
// so parallel test processes never share a staging root. Link
// private_tmpdir.cpp into the test executable.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace korvella::test {

// The private directory TMPDIR points at.
const std::filesystem::path& test_tmpdir();

// Runs `body` in a forked child and expects it to finish without a failed
// assertion. For tests that break a process-wide registry for good.
template <class F>
void run_in_child(F&& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "an assertion failed in the child (see above)";
}

}  // namespace korvella::test
