// The HTTP frame as a client sees it: routing answers, the cross-origin
// layer, the caller checks and the connection handling.
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/test_service.hpp"

namespace korvella::testing {
namespace {

std::uint16_t port() { return test_service().port; }

void expect_cors(const HttpResponse& r) {
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.header("access-control-expose-headers"), "*");
  EXPECT_EQ(r.header("vary"), "origin, access-control-request-method, access-control-request-headers");
}

TEST(Frame, HealthAnswersTheFixedText) {
  const auto r = http_request(port(), "GET", "/health");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("content-length"), "15");
  expect_cors(r);
}

TEST(Frame, HeadAnswersWithoutBody) {
  const auto r = http_request(port(), "HEAD", "/health");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("content-length"), "15");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
}

TEST(Frame, UnknownPathIs404WithEmptyBody) {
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
  EXPECT_EQ(r.header("allow"), "GET,HEAD");
  expect_cors(r);
  r = http_request(port(), "DELETE", "/health");
  EXPECT_EQ(r.status, 405u);
}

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
    EXPECT_EQ(r.header("vary"), "origin, access-control-request-method, access-control-request-headers");
  }
}

TEST(Frame, ForeignOriginIsRefused) {
  auto r = http_request(port(), "GET", "/health", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, R"({"detail":"Origin not allowed."})");
  EXPECT_FALSE(r.header("access-control-allow-origin"));

  r = http_request(port(), "OPTIONS", "/save",
                   {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(r.status, 403u);
  for (const auto& [name, value] : r.headers) EXPECT_FALSE(name.starts_with("access-control-allow")) << name;
}

TEST(Frame, ForeignHostIsRefused) {
  const auto r = http_request(port(), "GET", "/health", {{"Host", "rebind.example:18080"}});
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, R"({"detail":"Host not allowed."})");
}

TEST(Frame, AllowedOriginsAreServed) {
  for (const char* origin : {"korvella://localhost", "http://127.0.0.1:5173", "http://localhost:4173"}) {
    const auto r = http_request(port(), "GET", "/health", {{"Origin", origin}});
    EXPECT_EQ(r.status, 200u) << origin;
    expect_cors(r);
  }
}

TEST(Frame, KeepAliveServesSeveralRequestsOnOneConnection) {
  const std::string one = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto out = raw_exchange(port(), one + one + "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::size_t count = 0;
  for (std::size_t at = out.find("{\"status\":\"ok\"}"); at != std::string::npos;
       at = out.find("{\"status\":\"ok\"}", at + 1))
    ++count;
  EXPECT_EQ(count, 3u);
}

TEST(Frame, Http10IsServed) {
  const auto out = raw_exchange(port(), "GET /health HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.0 200")) << out;
  EXPECT_NE(out.find(R"({"status":"ok"})"), std::string::npos);
}

TEST(Frame, Http2PrefaceIsClosedWithoutAnswer) {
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
  EXPECT_TRUE(out.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << out;
  EXPECT_NE(out.find(R"({"aborted":true})"), std::string::npos);
}

TEST(Frame, ExpectContinueOnARefusedRequestClosesWithoutReading) {
  const auto out = raw_exchange(
      port(), "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000000\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 405")) << out;
  EXPECT_NE(out.find("connection: close"), std::string::npos);
}

TEST(Frame, TheServiceKeepsServingAfterGarbage) {
  raw_exchange(port(), "\x16\x03\x01 not http at all\r\n\r\n", 300);
  EXPECT_EQ(http_request(port(), "GET", "/health").status, 200u);
}

}  // namespace
}  // namespace korvella::testing
