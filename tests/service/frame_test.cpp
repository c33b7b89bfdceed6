// The HTTP frame as a client sees it: routing answers, the cross-origin
// layer, the caller checks and the connection handling.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <future>
#include <thread>
#include <utility>

#include "service.hpp"
#include "support/http_client.hpp"
#include "support/test_service.hpp"
#include "text/ascii.hpp"

namespace korvella::test {
namespace {

// The port of the shared service that test_service() starts. It has no extra origins.
std::uint16_t port() { return test_service().port; }

// The cross-origin headers expected on ordinary answers: a wildcard origin, wildcard exposed
// headers, and a vary listing the three request headers that preflights use.
void expect_cors(const HttpResponse& r) {
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.header("access-control-expose-headers"), "*");
  EXPECT_EQ(r.header("vary"),
            "origin, access-control-request-method, access-control-request-headers");
}

// {"status":"ok"} is 15 bytes long, which is the content-length checked here.
TEST(Frame, HealthAnswersTheFixedText) {
  const auto r = http_request(port(), "GET", "/health");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("content-length"), "15");
  expect_cors(r);
}

// HEAD keeps the 15-byte content-length of the GET body but sends no bytes of it.
TEST(Frame, HeadAnswersWithoutBody) {
  const auto r = http_request(port(), "HEAD", "/health");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("content-length"), "15");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
}

TEST(Frame, UnknownPathIs404WithEmptyBody) {
  // Paths match exactly. A trailing slash, an empty task id, the root and a change of case all get
  // 404 with an empty body, and still carry the cross-origin headers.
  for (const char* target : {"/nope", "/health/", "/progress/", "/", "/Health"}) {
    const auto r = http_request(port(), "GET", target);
    EXPECT_EQ(r.status, 404u) << target;
    EXPECT_EQ(r.body, "") << target;
    expect_cors(r);
  }
}

TEST(Frame, WrongMethodIs405WithAllow) {
  auto r = http_request(port(), "POST", "/health");
  EXPECT_EQ(r.status, 405u);
  EXPECT_EQ(r.body, "");
  // The 405 lists the route's methods, HEAD included, with no space after the comma.
  EXPECT_EQ(r.header("allow"), "GET,HEAD");
  expect_cors(r);
  r = http_request(port(), "DELETE", "/health");
  EXPECT_EQ(r.status, 405u);
}

// A preflight is answered 200 for /save, for /health and even for a path with no route. So it is
// handled before routing, and it allows any method and any header.
TEST(Frame, PreflightIsAnsweredBeforeRouting) {
  for (const char* target : {"/save", "/no-such-route", "/health"}) {
    const auto r = http_request(port(), "OPTIONS", target,
                                {{"Origin", "korvella://localhost"},
                                 {"Access-Control-Request-Method", "POST"},
                                 {"Access-Control-Request-Headers", "content-type"}});
    EXPECT_EQ(r.status, 200u) << target;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-allow-methods"), "*");
    EXPECT_EQ(r.header("access-control-allow-headers"), "*");
    EXPECT_EQ(r.header("vary"),
              "origin, access-control-request-method, access-control-request-headers");
  }
}

// From a foreign origin, a plain request gets 403 with a detail and no allow-origin header. A
// preflight from that origin gets 403 with no access-control-allow header of any kind.
TEST(Frame, ForeignOriginIsRefused) {
  auto r = http_request(port(), "GET", "/health", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, R"({"detail":"Origin not allowed."})");
  EXPECT_FALSE(r.header("access-control-allow-origin"));

  r = http_request(port(), "OPTIONS", "/save",
                   {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(r.status, 403u);
  for (const auto& [name, value] : r.headers)
    EXPECT_FALSE(name.starts_with("access-control-allow")) << name;
}

TEST(Frame, ForeignHostIsRefused) {
  // A Host line naming a foreign name is refused with its own detail, separate from the Origin
  // check.
  const auto r = http_request(port(), "GET", "/health", {{"Host", "rebind.example:18080"}});
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, R"({"detail":"Host not allowed."})");
}

// The service as korvella-service --allow-origin starts it: serve_local
// with extra origins, beside the window's service that has none.
std::uint16_t port_with_extra_origin() {
  // Runs once. test_service() is called first so that the shared service and its state exist.
  // serve_local blocks, so it runs on a detached thread, and the bound port comes back through
  // on_listening and the promise. bound.get() waits until the server listens.
  static const std::uint16_t p = [] {
    test_service();  // its runtime serves this one too
    std::promise<std::uint16_t> listening;
    auto bound = listening.get_future();
    std::thread([&listening] {
      ServeOptions options;
      options.port = 0;
      options.extra_origins = {"http://127.0.0.1:5173"};
      options.on_listening = [&listening](std::uint16_t p) { listening.set_value(p); };
      // This server gets the router of the shared service's state, so both ports see the same
      // registries.
      serve_local(build_router(test_service().state), std::move(options));
    }).detach();
    return bound.get();
  }();
  return p;
}

// The app origin is served on both ports, while the extra origin is served only where it was
// given. A neighbouring port, the name localhost, IPv6 loopback, and the given origin with a
// trailing slash are all refused. So origins are compared as written, with no normalization.
TEST(Frame, OnlyTheAppOriginAndTheGivenOnesAreServed) {
  struct Case {
    const char* origin;
    bool served_alone, served_with_extra;
  };
  const Case cases[] = {
      {"korvella://localhost", true, true},
      {"http://127.0.0.1:5173", false, true},
      // Loopback pages of any other port may be another account's.
      {"http://127.0.0.1:5174", false, false},
      {"http://localhost:5173", false, false},
      {"http://127.0.0.1:18080", false, false},
      {"http://[::1]:5173", false, false},
      {"http://127.0.0.1:5173/", false, false},
  };
  for (const Case& c : cases) {
    // Each origin is tried against both servers, with the outcome expected on each.
    for (const auto& [at, served] : {std::pair{port(), c.served_alone},
                                     std::pair{port_with_extra_origin(), c.served_with_extra}}) {
      const std::string what = std::string(c.origin) + " on " + std::to_string(at);
      const auto r = http_request(at, "GET", "/health", {{"Origin", c.origin}});
      if (served) {
        EXPECT_EQ(r.status, 200u) << what;
        expect_cors(r);
      } else {
        EXPECT_EQ(r.status, 403u) << what;
        EXPECT_EQ(r.body, R"({"detail":"Origin not allowed."})") << what;
        EXPECT_FALSE(r.header("access-control-allow-origin")) << what;
      }
      // The preflight of the page's /save is judged the same way.
      const auto preflight = http_request(at, "OPTIONS", "/save",
                                          {{"Origin", c.origin},
                                           {"Access-Control-Request-Method", "POST"},
                                           {"Access-Control-Request-Headers", "content-type"}});
      EXPECT_EQ(preflight.status, served ? 200u : 403u) << what;
    }
  }
}

// Three requests go out in one write on one connection, and only the last asks to close. Finding
// the health body three times shows that each request was answered on that connection.
TEST(Frame, KeepAliveServesSeveralRequestsOnOneConnection) {
  const std::string one = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto out = raw_exchange(
      port(), one + one + "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::size_t count = 0;
  for (std::size_t at = out.find("{\"status\":\"ok\"}"); at != std::string::npos;
       at = out.find("{\"status\":\"ok\"}", at + 1))
    ++count;
  EXPECT_EQ(count, 3u);
}

TEST(Frame, Http10IsServed) {
  // An HTTP/1.0 request with no Host line is served, and the status line echoes version 1.0.
  const auto out = raw_exchange(port(), "GET /health HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.0 200")) << out;
  EXPECT_NE(out.find(R"({"status":"ok"})"), std::string::npos);
}

// Any other version gets a 400 with an HTTP/1.1 status line, and the route never runs.
TEST(Frame, OtherVersionsAreRefusedAsBadRequests) {
  for (const char* version : {"HTTP/0.9", "HTTP/1.2", "HTTP/2.0", "HTTP/3.0"}) {
    SCOPED_TRACE(version);
    const auto out = raw_exchange(port(), std::string("GET /health ") + version + "\r\n\r\n");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400 ")) << out;
    EXPECT_EQ(out.find(R"({"status":"ok"})"), std::string::npos) << out;
  }
}

TEST(Frame, Http2PrefaceIsClosedWithoutAnswer) {
  // The HTTP/2 connection preface gets no bytes back at all before the connection ends.
  const auto out = raw_exchange(port(), std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  EXPECT_EQ(out, "");
}

TEST(Frame, ExpectContinueIsAnsweredBeforeTheBody) {
  const std::string head =
      "POST /abort/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n"
      "Connection: close\r\n\r\n";
  // Without the body the server can only have sent the interim answer.
  EXPECT_EQ(raw_exchange(port(), head, 500), "HTTP/1.1 100 Continue\r\n\r\n");
  const auto out = raw_exchange(port(), head + "abc");
  // With the body sent, the 100 Continue comes first, then the final 200 from /abort.
  EXPECT_TRUE(out.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << out;
  EXPECT_NE(out.find(R"({"aborted":true})"), std::string::npos);
}

TEST(Frame, ExpectContinueOnARefusedRequestClosesWithoutReading) {
  // The 405 for POST /health is decided from the head alone. It is sent with connection: close and
  // without a 100 Continue, so the 5000000-byte body is never read.
  const auto out = raw_exchange(
      port(),
      "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000000\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 405")) << out;
  EXPECT_NE(out.find("connection: close"), std::string::npos);
}

TEST(Frame, TheServiceKeepsServingAfterGarbage) {
  // Bytes shaped like a TLS hello do not stop the service, and the next request is served.
  raw_exchange(port(), "\x16\x03\x01 not http at all\r\n\r\n", 300);
  EXPECT_EQ(http_request(port(), "GET", "/health").status, 200u);
}

// What one connection carried back: the replies in order, and whether the
// server closed it (rather than the wait running out).
struct Exchange {
  // The replies parsed in order from everything the server sent.
  std::vector<HttpResponse> replies;
  // True only when recv saw end of stream or an error. It stays false when poll timed out.
  bool closed = false;
  // Bytes left after the last complete reply. An empty string means every received byte formed a
  // whole reply.
  std::string unparsed;
};

// Sends `bytes` on a fresh connection, ends our side of it and reads until
// the server closes or `timeout_ms` pass without data.
Exchange exchange(const std::string& bytes, int timeout_ms = 5000) {
  namespace bhttp = boost::beast::http;
  // Connects to the shared service on loopback. If the connect fails, an empty Exchange comes back
  // with closed still false.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Exchange out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  // The server may refuse before it has read everything.
  for (std::size_t sent = 0; sent < bytes.size();) {
    // MSG_NOSIGNAL makes a send to a server that has already closed return an error instead of
    // raising SIGPIPE. The loop stops at the first failed send.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // Because the write side is shut down, the server sees end of input after the last byte instead
  // of waiting for more.
  std::string received;
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    // Zero means no data came within timeout_ms and a negative value is a poll error. Either ends
    // the read with closed left false.
    if (::poll(&pfd, 1, timeout_ms) <= 0) break;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      out.closed = true;  // end of stream, or reset
      break;
    }
    received.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);

  // Replies are parsed back to back with a fresh parser each time. Eager mode lets one put take
  // the headers and the body together. used is how many bytes that reply took, and parsing stops
  // at the first error or incomplete reply.
  std::string_view rest = received;
  while (!rest.empty()) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    boost::beast::error_code ec;
    const auto used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (ec || !parser.is_done()) break;
    rest.remove_prefix(used);
    HttpResponse r;
    r.status = parser.get().result_int();
    for (const auto& field : parser.get()) {
      // Header names are lowercased, so header() lookups with lowercase names match whatever case
      // the server sent.
      r.headers.emplace_back(text::ascii_lowercase(field.name_string()), field.value());
    }
    r.body = parser.get().body();
    out.replies.push_back(std::move(r));
  }
  out.unparsed = std::string(rest);
  return out;
}

// Added after every case. Whether its answer shows up tells if the connection lived past the case.
constexpr const char* HEALTH_THEN_CLOSE =
    "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// Builds a POST to /abort/<id>. framing_headers must end with CRLF, and the extra CRLF here ends
// the header section before the body.
std::string post(const std::string& id, const std::string& framing_headers,
                 const std::string& body) {
  return "POST /abort/" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing_headers + "\r\n" + body;
}

// Each case is followed on its connection by a GET /health. A request whose
// framing is unclear is answered 400 once and the connection closed: the
// bytes after it are never taken for another request. The others are served
// and the GET after them too.
TEST(Frame, FramingTable) {
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;  // 400: refused and closed; else served, then /health
  };
  // The limits are bracketed by pairs of cases. A 5000-byte chunk extension is refused but a
  // 4000-byte one is served, and a 70000-byte trailer is refused but a 60000-byte one is served.
  // "gzip, chunked" is refused even though chunked comes last.
  const std::vector<Case> cases{
      // Transfer codings other than "chunked" alone.
      {"chunked, deflate", post("te1", "Transfer-Encoding: chunked, deflate\r\n", ""), 400},
      {"xchunked", post("te2", "Transfer-Encoding: xchunked\r\n", ""), 400},
      {"gzip, chunked", post("te3", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), 400},
      {"gzip then chunked in two lines",
       post("te4", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400},
      {"identity with a length",
       post("te5", "Transfer-Encoding: identity\r\nContent-Length: 5\r\n", "abcde"), 400},
      {"chunked with a length", post("te6", chunked + "Content-Length: 5\r\n", "0\r\n\r\n"), 400},
      {"a length with chunked", post("te7", "Content-Length: 5\r\n" + chunked, "0\r\n\r\n"), 400},
      {"chunked from HTTP/1.0",
       "POST /abort/te8 HTTP/1.0\r\nConnection: keep-alive\r\n" + chunked + "\r\n0\r\n\r\n", 400},
      // Chunk size lines and trailers that would be buffered without end.
      {"unterminated quoted extension", post("ch1", chunked, "5;name=\"" + std::string(8192, 'x')),
       400},
      {"extension past 4 KiB",
       post("ch2", chunked, "5;n=" + std::string(5000, 'x') + "\r\nhello\r\n0\r\n\r\n"), 400},
      {"unending trailer", post("ch3", chunked, "0\r\nX-Pad: " + std::string(70000, 'a')), 400},
      {"trailer past 64 KiB",
       post("ch4", chunked, "0\r\nX-Pad: " + std::string(70000, 'a') + "\r\n\r\n"), 400},
      {"bad chunk size", post("ch5", chunked, "zz\r\nhello\r\n0\r\n\r\n"), 400},
      // Host.
      {"two Host lines", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"no Host on HTTP/1.1", "GET /health HTTP/1.1\r\n\r\n", 400},
      // Whatever else the parser refuses.
      {"header line without colon", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nno colon\r\n\r\n",
       400},
      {"bad Content-Length", post("cl1", "Content-Length: 5x\r\n", "abcde"), 400},
      {"two different lengths", post("cl2", "Content-Length: 3\r\nContent-Length: 5\r\n", "abcde"),
       400},
      {"not HTTP", "\x16\x03\x01 hello\r\n\r\n", 400},
      {"header section past its limit",
       "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(70000, 'a') + "\r\n\r\n",
       400},

      {"Content-Length body", post("ok1", "Content-Length: 3\r\n", "abc"), 200},
      {"chunked body with extensions and trailer",
       post("ok2", chunked, "5;name=value;q=\"a b\"\r\nhello\r\n0;last\r\nX-Trailer: yes\r\n\r\n"),
       200},
      {"extension within 4 KiB",
       post("ok3", chunked, "5;n=" + std::string(4000, 'x') + "\r\nhello\r\n0\r\n\r\n"), 200},
      {"trailer within 64 KiB",
       post("ok4", chunked, "0\r\nX-Pad: " + std::string(60000, 'a') + "\r\n\r\n"), 200},
      {"Chunked in capitals",
       post("ok5", "Transfer-Encoding: Chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"), 200},
      {"empty lines before the request line",
       "\r\n\r\n\nGET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
      {"HTTP/1.0 without Host", "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200},
      {"absolute-form target",
       "GET http://127.0.0.1:18080/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
      // The target's authority is the Host: a loopback one is served under
      // any Host line, a foreign one refused under a loopback Host line.
      {"absolute-form, other Host line",
       "GET http://localhost/health HTTP/1.1\r\nHost: evil.example\r\n\r\n", 200},
      {"absolute-form, foreign authority",
       "GET http://evil.example/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403},
  };
  for (const Case& c : cases) {
    // Every case must end with the server closing the connection, and every byte it sent must form
    // a whole reply.
    const auto x = exchange(c.bytes + HEALTH_THEN_CLOSE);
    EXPECT_TRUE(x.closed) << c.name;
    EXPECT_EQ(x.unparsed, "") << c.name;
    if (c.status == 400) {
      // Exactly one reply: the health request after a refused one is never answered.
      ASSERT_EQ(x.replies.size(), 1u) << c.name;
      const auto& r = x.replies[0];
      EXPECT_EQ(r.status, 400u) << c.name;
      EXPECT_EQ(r.body, "Bad Request") << c.name;
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.name;
      // Cases written as HTTP/1.0 are exempt from the connection: close check.
      if (c.bytes.find("HTTP/1.0") == std::string::npos) {
        EXPECT_EQ(r.header("connection"), "close") << c.name;
      }
      expect_cors(r);
      continue;
    }
    // Served cases give two replies, the case's own and then the health GET's.
    ASSERT_EQ(x.replies.size(), 2u) << c.name;
    EXPECT_EQ(x.replies[0].status, c.status) << c.name << ": " << x.replies[0].body;
    // Every POST case goes to /abort, whose body says the task was aborted. The 403 case is a GET.
    if (c.bytes.starts_with("POST")) {
      EXPECT_EQ(x.replies[0].body, R"({"aborted":true})") << c.name;
    }
    EXPECT_EQ(x.replies[1].status, 200u) << c.name;
    EXPECT_EQ(x.replies[1].body, R"({"status":"ok"})") << c.name;
  }
}

// A form route's body that is no multipart form is refused before the route
// runs, after the caller checks; the body is still read off the connection,
// which goes on to serve the next request.
TEST(Frame, AFormRouteRefusesABodyThatIsNoForm) {
  // The form-route refusals: 415 when the body is no multipart form, and 400 when the boundary is
  // missing or too long.
  const std::string not_form = "Expected request with `Content-Type: multipart/form-data`";
  const std::string no_boundary = "Invalid `boundary` for `multipart/form-data` request";
  struct Case {
    std::string name;
    std::string headers;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases{
      {"no content type", "", 415, not_form},
      {"urlencoded", "Content-Type: application/x-www-form-urlencoded\r\n", 415, not_form},
      {"no boundary", "Content-Type: multipart/form-data\r\n", 400, no_boundary},
      {"boundary past 70 characters",
       "Content-Type: multipart/form-data; boundary=" + std::string(71, 'b') + "\r\n", 400,
       no_boundary},
      {"foreign origin", "Origin: https://evil.example\r\nContent-Type: text/plain\r\n", 403,
       R"({"detail":"Origin not allowed."})"},
  };
  // A 300000-byte body for every case. The health reply after it can only come if the server read
  // all of it off the connection.
  const std::string upload(300000, 'u');
  for (const Case& c : cases) {
    // Content-Length is set to the upload's real size, so the health request begins right after
    // the upload's last byte.
    const auto x = exchange("POST /convert HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers +
                            "Content-Length: " + std::to_string(upload.size()) + "\r\n\r\n" +
                            upload + HEALTH_THEN_CLOSE);
    ASSERT_EQ(x.replies.size(), 2u) << c.name;
    EXPECT_EQ(x.replies[0].status, c.status) << c.name;
    EXPECT_EQ(x.replies[0].body, c.body) << c.name;
    // Every refusal is sent as text/plain, the 403 JSON detail included.
    EXPECT_EQ(x.replies[0].header("content-type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(x.replies[1].body, R"({"status":"ok"})") << c.name;
  }
}

}  // namespace
}  // namespace korvella::test
