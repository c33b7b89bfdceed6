#pragma once
// What a route's multipart form yields once the HTTP layer has read it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.hpp"
#include "result.hpp"

namespace korvella::forms {

enum class FieldKind { Text, File };

// One field a route knows by name; fields of other names are skipped unread.
struct FieldSpec {
  std::string name;
  FieldKind kind = FieldKind::Text;
  std::string default_text;  // Text fields only: the value when the form lacks the field
};
using FormSpec = std::vector<FieldSpec>;

// An upload written to a private file while it arrived. The file is removed
// when the object goes, unless someone took it over with release(). A spool
// file made by create() is also kept in LEFTOVERS() until then, so that the
// end of the process removes it.
class SpooledFile {
 public:
  struct Opened;

  SpooledFile(std::filesystem::path path, std::uint64_t size, bool complete);
  // A new empty private (0600) file "<prefix>XXXXXX" in `dir`, open for
  // writing. Fails (nothing made) also once the service is ending.
  static Result<Opened> create(const std::filesystem::path& dir, std::string_view prefix);
  SpooledFile(SpooledFile&& other) noexcept;
  SpooledFile& operator=(SpooledFile&& other) noexcept;
  SpooledFile(const SpooledFile&) = delete;
  SpooledFile& operator=(const SpooledFile&) = delete;
  ~SpooledFile();

  const std::filesystem::path& path() const noexcept { return path_; }
  // Bytes the field carried.
  std::uint64_t size() const noexcept { return size_; }
  // False when writing the spool file failed: the bytes on disk are not the upload.
  bool complete() const noexcept { return complete_; }
  // Hands the file over to the caller; the object then removes nothing.
  std::filesystem::path release() noexcept;
  // Records what the field carried once the file is written.
  void finish(std::uint64_t size, bool complete) noexcept {
    size_ = size;
    complete_ = complete;
  }

 private:
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
  bool complete_ = false;
};

// A spool file just made, and its descriptor open for writing.
struct SpooledFile::Opened {
  SpooledFile file;
  platform::UniqueFd fd;
};

// The gathered values: every Text field of the FormSpec (its last value, or its
// default), and the last occurrence of each File field that the form held.
struct Form {
  std::map<std::string, std::string, std::less<>> texts;
  std::map<std::string, SpooledFile, std::less<>> files;

  // The field's text; empty for a name the FormSpec does not have.
  std::string_view text(std::string_view name) const;
  // Null when the form had no field of that name.
  const SpooledFile* file(std::string_view name) const;
  SpooledFile* file(std::string_view name);
};

}  // namespace korvella::forms
