#pragma once
// The tests' blocking HTTP/1.1 client. The client always closes first: the
// server side then never lingers in TIME_WAIT (which would keep a fresh
// service from binding a fixed port).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"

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

// A connection to 127.0.0.1 that stays open between requests.
class Connection {
 public:
  explicit Connection(std::uint16_t port);  // throws std::runtime_error

  // One request and its reply. A "Host" in `headers` replaces the default
  // one; POST always carries a Content-Length. Throws on a failure or when
  // no complete reply came within `timeout`.
  HttpResponse request(const std::string& method, const std::string& target,
                       const Headers& headers = {}, const std::string& body = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The next reply on the connection (of a request sent with send()).
  HttpResponse read_reply(bool head_request = false,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Everything still to come until the server closes, or until `idle` passes
  // without data.
  std::string read_until_closed(std::chrono::milliseconds idle);

  // Raw bytes; false when the connection refused them.
  bool send(std::string_view bytes);
  // Closes with a reset (SO_LINGER 0) instead of an orderly close.
  void reset();
  // Closes in order now.
  void close();
  int fd() const noexcept { return fd_.get(); }

 private:
  std::uint16_t port_;
  platform::UniqueFd fd_;
  std::string buffer_;  // received, not yet parsed
};

// One request on a connection of its own.
HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const Headers& headers = {}, const std::string& body = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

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

// POSTs a multipart form, with `extra` headers after its Content-Type.
HttpResponse post_form(std::uint16_t port, const std::string& target,
                       const std::vector<FormPart>& parts, const Headers& extra = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace korvella::test
