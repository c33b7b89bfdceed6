#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

// The service keeps running on its own threads; end the process without
// destroying what they still use.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  ::_exit(rc);
}
