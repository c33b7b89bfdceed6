#include "http/reply.hpp"
#include "routes/routes.hpp"

namespace korvella::routes {

// Answers whenever the service listens; it checks nothing else.
http::Route health_route() {
  return {http::Method::Get, "/health", [](http::Request&) -> boost::asio::awaitable<http::Reply> {
            co_return http::text_reply(200, R"({"status":"ok"})");
          }};
}

}  // namespace korvella::routes
