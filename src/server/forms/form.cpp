#include "forms/form.hpp"

#include <fcntl.h>
#include <stdlib.h>

#include <string>
#include <system_error>
#include <utility>

#include "registry/leftovers.hpp"

namespace korvella::forms {

SpooledFile::SpooledFile(std::filesystem::path path, std::uint64_t size, bool complete)
    : path_(std::move(path)), size_(size), complete_(complete) {}

namespace {
void remove_spool_file(const std::filesystem::path& path) noexcept {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  registry::LEFTOVERS().forget(path);
}
}  // namespace

std::optional<SpooledFile> SpooledFile::create(const std::filesystem::path& dir, std::string_view prefix,
                                               int& fd) {
  fd = -1;
  std::filesystem::path made;
  const std::error_code ec = registry::LEFTOVERS().create([&](std::filesystem::path& kept) -> std::error_code {
    std::string name = (dir / prefix).string() + "XXXXXX";
    // mkostemp creates the file 0600 with O_EXCL: private in a shared /tmp.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return {errno, std::system_category()};
    kept = name;
    made = std::move(name);
    return {};
  });
  if (ec) return std::nullopt;
  return SpooledFile(std::move(made), 0, true);
}

SpooledFile::SpooledFile(SpooledFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), size_(other.size_), complete_(other.complete_) {}

SpooledFile& SpooledFile::operator=(SpooledFile&& other) noexcept {
  if (this != &other) {
    remove_spool_file(path_);
    path_ = std::exchange(other.path_, {});
    size_ = other.size_;
    complete_ = other.complete_;
  }
  return *this;
}

SpooledFile::~SpooledFile() { remove_spool_file(path_); }

std::filesystem::path SpooledFile::release() noexcept {
  std::filesystem::path out = std::exchange(path_, {});
  registry::LEFTOVERS().forget(out);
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

}  // namespace korvella::forms
