#include "http/http_types.hpp"

#include <unistd.h>

namespace korvella::http {

std::optional<std::string_view> Request::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return std::string_view(value);
  return std::nullopt;
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return {};
}

Reply::Reply(Reply&& other) noexcept
    : status(other.status), headers(std::move(other.headers)), body(std::move(other.body)) {
  other.body = std::string();
}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (auto* file = std::get_if<FileBody>(&body); file && file->fd >= 0) ::close(file->fd);
    status = other.status;
    headers = std::move(other.headers);
    body = std::move(other.body);
    other.body = std::string();
  }
  return *this;
}

Reply::~Reply() {
  if (auto* file = std::get_if<FileBody>(&body); file && file->fd >= 0) ::close(file->fd);
}

}  // namespace korvella::http
