#pragma once
// How replies are built: handlers answer compact JSON text labelled
// "text/plain; charset=utf-8" (or, for /download, a file streamed as it is).
// The HTTP layer refuses a caller (403) with an ErrorBody too, a request it
// cannot read (400, 415) with plain text, and answers 404, 405 and a
// handler's throw (500) with an empty body.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "http/http_types.hpp"

namespace korvella::http {

inline constexpr std::string_view TEXT_CONTENT_TYPE = "text/plain; charset=utf-8";

// Generic objects go out with their keys in byte order (nlohmann::json);
// declared records keep their member order (nlohmann::ordered_json).
Reply json_reply(unsigned status, const nlohmann::json& value);
Reply json_reply(unsigned status, const nlohmann::ordered_json& value);

// The body of every failure a handler reports itself, and of the HTTP
// layer's refusal of a caller (403): {"detail": message}, a generic object.
struct ErrorBody {
  std::string detail;
};
void to_json(nlohmann::json& out, const ErrorBody& body);

// ErrorBody holding the message, with the given status.
Reply error_response(unsigned status, std::string_view message);

// A fixed text body with the same content type (the /health answer).
Reply text_reply(unsigned status, std::string body);

// A request refused before its values are judged (framing, a path
// parameter, a query, a body that cannot be read as the route's JSON or
// form): a plain-text reason, not ErrorBody.
Reply plain_rejection(unsigned status, std::string_view reason);

// Body-less reply (404, 405, the preflight answer, a handler's 500).
Reply empty_reply(unsigned status);

}  // namespace korvella::http
