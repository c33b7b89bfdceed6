#include "forms/form.hpp"

#include <system_error>
#include <utility>

namespace korvella {

SpooledFile::SpooledFile(std::filesystem::path path, std::uint64_t size, bool complete)
    : path_(std::move(path)), size_(size), complete_(complete) {}

SpooledFile::SpooledFile(SpooledFile&& other) noexcept
    : path_(other.release()), size_(other.size_), complete_(other.complete_) {}

SpooledFile& SpooledFile::operator=(SpooledFile&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
    path_ = other.release();
    size_ = other.size_;
    complete_ = other.complete_;
  }
  return *this;
}

SpooledFile::~SpooledFile() {
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
}

std::filesystem::path SpooledFile::release() noexcept {
  std::filesystem::path out = std::move(path_);
  path_.clear();
  return out;
}

std::string_view Form::text(std::string_view name) const {
  const auto it = texts.find(name);
  return it == texts.end() ? std::string_view() : std::string_view(it->second);
}

const SpooledFile* Form::file(std::string_view name) const {
  const auto it = files.find(name);
  return it == files.end() ? nullptr : &it->second;
}

SpooledFile* Form::file(std::string_view name) {
  const auto it = files.find(name);
  return it == files.end() ? nullptr : &it->second;
}

}  // namespace korvella
