#pragma once
// Reads a multipart/form-data body into a route's Form while it arrives.
//
// Every field starts at its default; then each part whose name (byte for
// byte; a part without one counts as "") is a field of the FormSpec replaces that
// field's value, so the last part of a name decides. Parts of other names are
// dropped as they stream by. Text fields are decoded by their part's charset;
// File fields go straight to a private spool file and are never held in
// memory. A part cut off by a syntax error or by the end of the body leaves
// its field empty; such an error also ends the form, keeping what came before.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "forms/charset.hpp"
#include "forms/form.hpp"
#include "forms/multipart.hpp"
#include "registry/temp_names.hpp"
#include "result.hpp"

namespace korvella::forms {

// Named as the start-up sweep knows it.
inline constexpr std::string_view SPOOL_FILE_PREFIX = registry::SPOOL_FILE_PREFIX;

class FormCollector : private MultipartSink {
 public:
  FormCollector(FormSpec spec, std::string boundary, std::filesystem::path spool_dir);
  FormCollector(FormCollector&& other) noexcept;
  FormCollector& operator=(FormCollector&&) = delete;
  FormCollector(const FormCollector&) = delete;
  FormCollector& operator=(const FormCollector&) = delete;
  // Without finish() (client gone mid-body) every spool file goes with it.
  ~FormCollector();

  void feed(std::string_view chunk);
  // At the end of the body.
  Form finish() &&;
  // The error that ended the form early, if any (after finish(): also a
  // body that ended too soon).
  std::optional<MultipartError> error() const noexcept { return error_; }

 private:
  enum class PartKind { None, Skip, Text, File };

  void on_part_begin(const PartHeaders& headers) override;
  void on_part_data(std::string_view bytes) override;
  void on_part_end() override;
  void on_form_end() override;
  void on_error(MultipartError error) override;

  void open_spool();
  void write_spool(std::string_view bytes);
  void close_spool();

  FormSpec spec_;
  std::filesystem::path spool_dir_;
  MultipartParser parser_;
  Form form_;
  std::optional<MultipartError> error_;

  // The part being read.
  PartKind part_ = PartKind::None;
  std::string part_name_;
  TextEncoding part_encoding_ = TextEncoding::Utf8;
  std::string text_;
  std::optional<SpooledFile> spool_;  // owns the file until the part ends
  platform::UniqueFd spool_fd_;
  std::uint64_t spool_size_ = 0;
  bool spool_ok_ = false;
};

// The collector of a request body labelled `content_type`, spooling its
// uploads in the system temporary directory, where the jobs then take them
// over by a rename; or why the body is no multipart form.
Result<FormCollector, MultipartTypeError> collect_form(FormSpec spec,
                                                       std::string_view content_type);

}  // namespace korvella::forms
