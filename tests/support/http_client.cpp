#include "support/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>

#include "text/ascii.hpp"

namespace korvella::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> HttpResponse::header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

std::size_t HttpResponse::count(const std::string& lower_name) const {
  std::size_t n = 0;
  for (const auto& [name, value] : headers) n += name == lower_name;
  return n;
}

namespace {

tcp::socket connect(asio::io_context& io, std::uint16_t port) {
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  return socket;
}

}  // namespace

HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const Headers& headers, const std::string& body) {
  asio::io_context io;
  auto socket = connect(io, port);
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : headers) {
    if (text::ascii_lowercase(name) == "host") req.erase(bhttp::field::host);
  }
  for (const auto& [name, value] : headers) req.insert(name, value);
  req.body() = body;
  if (!body.empty() || method == "POST") req.prepare_payload();
  req.keep_alive(false);
  bhttp::write(socket, req);

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  parser.skip(method == "HEAD");
  bhttp::read(socket, buffer, parser);
  const auto& res = parser.get();
  HttpResponse out;
  out.status = res.result_int();
  for (const auto& field : res)
    out.headers.emplace_back(text::ascii_lowercase(field.name_string()), field.value());
  out.body = res.body();
  return out;
}

std::string raw_exchange(std::uint16_t port, const std::string& bytes, int timeout_ms) {
  asio::io_context io;
  auto socket = connect(io, port);
  asio::write(socket, asio::buffer(bytes));
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd pfd{socket.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) <= 0) break;
    beast::error_code ec;
    const auto n = socket.read_some(asio::buffer(buf), ec);
    if (ec || n == 0) break;
    out.append(buf, n);
  }
  return out;
}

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
                       const std::vector<FormPart>& parts) {
  return http_request(
      port, "POST", target,
      {{"Content-Type", std::string("multipart/form-data; boundary=") + TEST_BOUNDARY}},
      multipart_body(parts));
}

}  // namespace korvella::test
