#include "forms/form_collector.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/retry.hpp"
#include "registry/temp_files.hpp"

namespace korvella::forms {

FormCollector::FormCollector(FormSpec spec, std::string boundary, std::filesystem::path spool_dir)
    : spec_(std::move(spec)), spool_dir_(std::move(spool_dir)), parser_(boundary) {
  for (const auto& field : spec_)
    if (field.kind == FieldKind::Text) form_.texts.try_emplace(field.name, field.default_text);
}

FormCollector::FormCollector(FormCollector&& other) noexcept
    : spec_(std::move(other.spec_)),
      spool_dir_(std::move(other.spool_dir_)),
      parser_(std::move(other.parser_)),
      form_(std::move(other.form_)),
      error_(other.error_),
      part_(other.part_),
      part_name_(std::move(other.part_name_)),
      part_encoding_(other.part_encoding_),
      text_(std::move(other.text_)),
      spool_(std::move(other.spool_)),
      spool_fd_(std::move(other.spool_fd_)),
      spool_size_(other.spool_size_),
      spool_ok_(other.spool_ok_) {
  other.spool_.reset();
  other.part_ = PartKind::None;
}

// spool_ and form_.files remove their files themselves.
FormCollector::~FormCollector() = default;

void FormCollector::feed(std::string_view chunk) { parser_.feed(chunk, *this); }

Form FormCollector::finish() && {
  parser_.finish(*this);
  return std::move(form_);
}

void FormCollector::on_part_begin(const PartHeaders& headers) {
  part_name_ = headers.name.value_or(std::string());
  part_ = PartKind::Skip;
  for (const auto& field : spec_) {
    if (field.name != part_name_) continue;
    if (field.kind == FieldKind::Text) {
      part_ = PartKind::Text;
      part_encoding_ = encoding_for_label(headers.charset);
      text_.clear();
    } else {
      part_ = PartKind::File;
      open_spool();
    }
    break;
  }
}

void FormCollector::on_part_data(std::string_view bytes) {
  if (part_ == PartKind::Text)
    text_.append(bytes);
  else if (part_ == PartKind::File)
    write_spool(bytes);
}

void FormCollector::on_part_end() {
  if (part_ == PartKind::Text) {
    form_.texts.insert_or_assign(part_name_, decode_text(text_, part_encoding_));
    text_.clear();
    text_.shrink_to_fit();
  } else if (part_ == PartKind::File) {
    close_spool();
    spool_->finish(spool_size_, spool_ok_);
    // Replacing an earlier upload of the same name removes its file.
    form_.files.insert_or_assign(part_name_, std::move(*spool_));
    spool_.reset();
  }
  part_ = PartKind::None;
}

void FormCollector::on_form_end() {}

void FormCollector::on_error(MultipartError error) {
  error_ = error;
  // The field cut off by the error still replaces the earlier value, with
  // the empty one.
  if (part_ == PartKind::Text) {
    form_.texts.insert_or_assign(part_name_, std::string());
    text_.clear();
    text_.shrink_to_fit();
  } else if (part_ == PartKind::File) {
    bool emptied = spool_fd_ && ::ftruncate(spool_fd_.get(), 0) == 0;
    close_spool();
    spool_->finish(0, emptied && spool_ok_);
    form_.files.insert_or_assign(part_name_, std::move(*spool_));
    spool_.reset();
  }
  part_ = PartKind::None;
}

void FormCollector::open_spool() {
  spool_size_ = 0;
  auto opened = SpooledFile::create(spool_dir_, SPOOL_FILE_PREFIX);
  if (!opened) {
    spool_.emplace(std::filesystem::path(), 0, false);
    spool_ok_ = false;
    return;
  }
  spool_.emplace(std::move(opened->file));
  spool_fd_ = std::move(opened->fd);
  spool_ok_ = true;
}

void FormCollector::write_spool(std::string_view bytes) {
  // The size counts what the field carried, even once the file fell behind.
  spool_size_ += bytes.size();
  if (!spool_ok_) return;
  while (!bytes.empty()) {
    const ssize_t n = platform::retry_on_eintr(
        [&] { return ::write(spool_fd_.get(), bytes.data(), bytes.size()); });
    if (n <= 0) {
      // Disk full or the like: the file can never be the upload, so give
      // its space back now.
      spool_ok_ = false;
      if (::ftruncate(spool_fd_.get(), 0) != 0) {
        // Nothing more to do; the file is removed with its SpooledFile.
      }
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void FormCollector::close_spool() {
  if (spool_fd_ && !platform::close_reporting(spool_fd_)) spool_ok_ = false;
}

Result<FormCollector, MultipartTypeError> collect_form(FormSpec spec,
                                                       std::string_view content_type) {
  auto boundary = multipart_boundary(content_type);
  if (!boundary) return boundary.error();
  std::filesystem::path dir = registry::system_temp_dir();
  // A TMPDIR not made yet is made, as the jobs and the staging do: the
  // upload then fails only where they would too.
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return FormCollector(std::move(spec), std::move(*boundary), std::move(dir));
}

}  // namespace korvella::forms
