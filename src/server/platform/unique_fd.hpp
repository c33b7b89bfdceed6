#pragma once
// The owner of a raw file descriptor: closes it once, unless it was handed
// on with release().
#include <unistd.h>

#include <utility>

#include "result.hpp"

namespace korvella::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Closes now, reporting what close says: a late write error of the file.
// An interrupted close has closed all the same.
Result<void> close_reporting(UniqueFd& fd) noexcept;

}  // namespace korvella::platform
