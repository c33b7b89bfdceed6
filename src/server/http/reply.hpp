#pragma once
// The one form of every reply the service's handlers send: compact JSON text
// labelled "text/plain; charset=utf-8".
#include <nlohmann/json.hpp>

#include <string_view>

#include "http/http_types.hpp"

namespace korvella::http {

inline constexpr std::string_view TEXT_CONTENT_TYPE = "text/plain; charset=utf-8";

// Generic objects go out with their keys in byte order (nlohmann::json);
// declared records keep their member order (nlohmann::ordered_json).
Reply json_reply(unsigned status, const nlohmann::json& value);
Reply json_reply(unsigned status, const nlohmann::ordered_json& value);

// ErrorBody {"detail": message} with the given status.
Reply error_response(unsigned status, std::string_view message);

// A fixed text body with the same content type (the /health answer).
Reply text_reply(unsigned status, std::string body);

// The HTTP layer's own rejections: a plain-text reason, not ErrorBody.
Reply plain_rejection(unsigned status, std::string_view reason);

// Body-less reply (404, 405, preflight).
Reply empty_reply(unsigned status);

}  // namespace korvella::http
