#pragma once
// Reading the /save body the way the HTTP layer reads a JSON body: media
// type check (415), JSON syntax (400), then the shape (422).
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace korvella::routes {

struct SaveRequest {
  std::string download_id;
  std::string path;
};

struct BodyRejection {
  unsigned status;     // 415, 400 or 422
  std::string reason;  // plain text, sent as it is
};

// application/json or application/<anything>+json, parameters allowed,
// type and subtype case-insensitive.
bool is_json_media_type(std::string_view content_type) noexcept;

// Object {"downloadId": string, "path": string} (other keys ignored, these
// two required and given once) or an array of exactly two strings.
Result<SaveRequest, BodyRejection> extract_save_request(
    std::optional<std::string_view> content_type, std::string_view body);

}  // namespace korvella::routes
