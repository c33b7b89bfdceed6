/*
 * Implements a blocking HTTP/1.1 client for tests that talks to 127.0.0.1. connect_to opens the
 * TCP socket. request writes the request head and body itself, and read_reply feeds bytes gathered
 * by receive into a Beast response parser until one reply is complete. A Connection's buffer_
 * holds bytes that were received but not yet consumed, so anything past one reply stays for the
 * next read_reply or read_until_closed. http_request and raw_exchange each use a Connection local
 * to the call, and post_form sends a multipart_body through http_request.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/retry.hpp"
#include "text/ascii.hpp"

namespace korvella::test {
namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

platform::UniqueFd connect_to(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error(std::string("socket failed: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (platform::retry_on_eintr([&] {
        return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      }) != 0) {
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
  }
  // Without Nagle's delay, a small request head goes out at once. The result is ignored, so a
  // failure here affects only timing.
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Again means the caller may read again, because data was appended or poll was interrupted.
// TimedOut means nothing arrived within the wait or poll failed. Closed means recv returned zero
// or an error.
enum class Read { Again, TimedOut, Closed };

// Appends what one read brings within `wait`; Again also after a signal.
Read receive(int fd, std::string& into, std::chrono::milliseconds wait) {
  pollfd pfd{fd, POLLIN, 0};
  const int ready = ::poll(&pfd, 1, static_cast<int>(wait.count()));
  if (ready < 0 && errno == EINTR) return Read::Again;
  // A negative result other than EINTR is also reported as TimedOut, the same as a zero return.
  if (ready <= 0) return Read::TimedOut;
  char chunk[65536];
  const ssize_t n = platform::retry_on_eintr([&] { return ::recv(fd, chunk, sizeof chunk, 0); });
  // Zero is the peer's orderly close. An error left after the retry is treated as a close too.
  if (n <= 0) return Read::Closed;
  into.append(chunk, static_cast<std::size_t>(n));
  return Read::Again;
}

}  // namespace

// This is a linear scan for the first match. Stored names are lower-cased by read_reply, so a
// mixed-case argument such as "Content-Type" never matches.
std::optional<std::string> HttpResponse::header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

std::size_t HttpResponse::count(const std::string& lower_name) const {
  std::size_t n = 0;
  // Each bool adds 0 or 1, so two "set-cookie" fields give 2.
  for (const auto& [name, value] : headers) n += name == lower_name;
  return n;
}

Connection::Connection(std::uint16_t port) : port_(port), fd_(connect_to(port)) {}

void Connection::close() { fd_.reset(); }

void Connection::reset() {
  // An already closed connection is left alone. Otherwise the linger option must be set before
  // close(), so that the kernel aborts the connection instead of ending it in order.
  if (!fd_) return;
  const linger abort_now{1, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
  close();
}

bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = platform::retry_on_eintr(
        [&] { return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    // A zero or negative count stops the loop. MSG_NOSIGNAL makes a closed peer give an error
    // instead of raising SIGPIPE. Partial sends loop on the remaining bytes.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

HttpResponse Connection::request(const std::string& method, const std::string& target,
                                 const Headers& headers, const std::string& body,
                                 std::chrono::milliseconds timeout) {
  std::string head = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [name, value] : headers)
    has_host = has_host || text::ascii_lowercase(name) == "host";
  if (!has_host) head += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  // A non-empty body always gets a length. A POST with an empty body gets "Content-Length: 0".
  if (!body.empty() || method == "POST")
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "\r\n";
  // Sending an empty body is a no-op that returns true.
  if (!send(head) || !send(body)) throw std::runtime_error("send failed");
  // For HEAD, the parser is told to expect no body even when Content-Length is present.
  return read_reply(method == "HEAD", timeout);
}

HttpResponse Connection::read_reply(bool head_request, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // There is one deadline for the whole reply, not one per read. With a 30 s timeout and 29.5 s
  // already spent, the next wait is at most 500 ms.
  const auto fill = [&] {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw std::runtime_error("no reply in time");
    switch (receive(fd_.get(), buffer_, left)) {
      case Read::Again: return;
      case Read::TimedOut: throw std::runtime_error("no reply in time");
      case Read::Closed:
        throw std::runtime_error("connection closed before the reply was complete");
    }
  };

  // Beast reads the reply; the bytes come from our own socket, which keeps
  // the timeout and the reset close in our hands.
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  // This makes the parser finish after the header for replies to HEAD.
  parser.skip(head_request);
  // With eager set, one put() also consumes body bytes instead of stopping after the header.
  parser.eager(true);
  while (!parser.is_done()) {
    beast::error_code ec;
    // need_more with nothing consumed means a partial message, which is not an error.
    const std::size_t used = buffer_.empty() ? 0 : parser.put(asio::buffer(buffer_), ec);
    if (ec && ec != bhttp::error::need_more) throw std::runtime_error("bad reply: " + ec.message());
    // Only the consumed bytes are dropped. Bytes after a complete reply stay in buffer_ for the
    // next call.
    buffer_.erase(0, used);
    // New data is waited for only when the parser made no progress on what is buffered.
    if (used == 0 && !parser.is_done()) fill();
  }
  const auto& reply = parser.get();
  HttpResponse out;
  out.status = reply.result_int();
  for (const auto& field : reply)
    out.headers.emplace_back(text::ascii_lowercase(field.name_string()), field.value());
  out.body = reply.body();
  return out;
}

std::string Connection::read_until_closed(std::chrono::milliseconds idle) {
  // This loops until a timeout or a close. Any leftovers from an earlier read_reply are returned
  // too, and buffer_ is left empty.
  while (receive(fd_.get(), buffer_, idle) == Read::Again) {
  }
  return std::exchange(buffer_, {});
}

HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const Headers& headers, const std::string& body,
                          std::chrono::milliseconds timeout) {
  Connection connection(port);
  return connection.request(method, target, headers, body, timeout);
}

std::string raw_exchange(std::uint16_t port, const std::string& bytes, int timeout_ms) {
  Connection connection(port);
  // A refused send gives an empty string rather than an exception, though connecting can still
  // throw.
  if (!connection.send(bytes)) return {};
  return connection.read_until_closed(std::chrono::milliseconds(timeout_ms));
}

// Each part is "--" plus the boundary, its header lines, a blank line, then the data and CRLF. An
// empty list yields only the closing "--boundary--".
std::string multipart_body(const std::vector<FormPart>& parts) {
  std::string body;
  for (const auto& part : parts) {
    body += std::string("--") + TEST_BOUNDARY + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.filename) body += "; filename=\"" + *part.filename + "\"";
    body += "\r\n";
    if (part.content_type) body += "Content-Type: " + *part.content_type + "\r\n";
    body += "\r\n" + part.data + "\r\n";
  }
  body += std::string("--") + TEST_BOUNDARY + "--\r\n";
  return body;
}

HttpResponse post_form(std::uint16_t port, const std::string& target,
                       const std::vector<FormPart>& parts, const Headers& extra,
                       std::chrono::milliseconds timeout) {
  // Content-Type comes first, and the extra headers follow. A Host among the extras replaces the
  // default one.
  Headers headers{{"Content-Type", std::string("multipart/form-data; boundary=") + TEST_BOUNDARY}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return http_request(port, "POST", target, headers, multipart_body(parts), timeout);
}

}  // namespace korvella::test
