/*
 * Manages the spool files of uploads and implements Form's lookups. create makes the file through
 * LEFTOVERS().create, which records it so the end of the process removes it. The destructor and
 * move assignment delete the file and drop that record; release() drops only the record and hands
 * over the path. A moved-from or released object has an empty path and deletes nothing.
 */
#include "forms/form.hpp"

#include <fcntl.h>
#include <stdlib.h>

#include <string>
#include <system_error>
#include <utility>

#include "platform/os_error.hpp"
#include "registry/leftovers.hpp"

namespace korvella::forms {

SpooledFile::SpooledFile(std::filesystem::path path, std::uint64_t size, bool complete)
    : path_(std::move(path)), size_(size), complete_(complete) {}

namespace {
// An empty path does nothing; a failed removal is ignored.
void remove_spool_file(const std::filesystem::path& path) noexcept {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  registry::LEFTOVERS().forget(path);
}
}  // namespace

Result<SpooledFile::Opened> SpooledFile::create(const std::filesystem::path& dir,
                                                std::string_view prefix) {
  platform::UniqueFd fd;
  std::filesystem::path made;
  const auto created = registry::LEFTOVERS().create([&]() -> Result<std::filesystem::path> {
    // A directory /tmp and a prefix "up-" give "/tmp/up-XXXXXX"; mkostemp replaces the X's in
    // place.
    std::string name = (dir / prefix).string() + "XXXXXX";
    // mkostemp creates the file 0600 with O_EXCL: private in a shared /tmp.
    fd.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return platform::last_error();
    made = name;
    return made;
  });
  if (!created) return created.error();
  // Size 0, marked complete until finish() records the real size and state.
  return Opened{SpooledFile(std::move(made), 0, true), std::move(fd)};
}

SpooledFile::SpooledFile(SpooledFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), size_(other.size_), complete_(other.complete_) {}

SpooledFile& SpooledFile::operator=(SpooledFile&& other) noexcept {
  if (this != &other) {
    // The file this object held is deleted before it takes over the other's file.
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
  // A missing name also gives an empty view, the same as empty text.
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
