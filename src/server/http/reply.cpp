/*
 * Builds replies: text bodies carry TEXT_CONTENT_TYPE, JSON is compacted and sent through
 * text_reply, errors become {"detail": message}, and empty replies carry no headers.
 */
#include "http/reply.hpp"

namespace korvella::http {
namespace {

// Invalid UTF-8 in a text must not make serialisation throw: replace it.
template <class Json>
std::string compact(const Json& value) {
  // An indent of -1 gives single-line output; ensure_ascii false leaves non-ASCII text as UTF-8
  // bytes rather than escapes.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Reply text_reply(unsigned status, std::string body) {
  return Reply(status, {{"content-type", std::string(TEXT_CONTENT_TYPE)}}, std::move(body));
}

Reply json_reply(unsigned status, const nlohmann::json& value) {
  return text_reply(status, compact(value));
}

Reply json_reply(unsigned status, const nlohmann::ordered_json& value) {
  return text_reply(status, compact(value));
}

void to_json(nlohmann::json& out, const ErrorBody& body) {
  out = nlohmann::json{{"detail", body.detail}};
}

Reply error_response(unsigned status, std::string_view message) {
  return json_reply(status, nlohmann::json(ErrorBody{std::string(message)}));
}

Reply plain_rejection(unsigned status, std::string_view reason) {
  return text_reply(status, std::string(reason));
}

// No headers at all, not even a content type, and an empty string body.
Reply empty_reply(unsigned status) { return Reply(status, {}, std::string()); }

}  // namespace korvella::http
