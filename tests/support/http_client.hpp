#pragma once
// A small blocking HTTP/1.1 client for tests, one connection per call.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvella::test {

struct HttpResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;

  // The first value of a header, if present.
  std::optional<std::string> header(const std::string& lower_name) const;
  // How many times a header occurs.
  std::size_t count(const std::string& lower_name) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const Headers& headers = {}, const std::string& body = {});

// Sends raw bytes and returns everything the server sent until it closed the
// connection (or until `timeout_ms` passed without data).
std::string raw_exchange(std::uint16_t port, const std::string& bytes, int timeout_ms = 2000);

struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

inline constexpr const char* TEST_BOUNDARY = "----korvellaTestBoundary7MA4YWxkTrZu0gW";

// A multipart/form-data body with TEST_BOUNDARY.
std::string multipart_body(const std::vector<FormPart>& parts);

// POSTs a multipart form; returns the reply.
HttpResponse post_form(std::uint16_t port, const std::string& target,
                       const std::vector<FormPart>& parts);

}  // namespace korvella::test
