#pragma once
// The HTTP/1.x server: accepts on one listening socket and serves every
// connection as a coroutine on the runtime's contexts.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "http/router.hpp"
#include "result.hpp"
#include "runtime.hpp"

namespace korvella::http {

class HttpServer {
 public:
  // `extra_origins`: admitted beside the app's own origin, each exactly
  // (is_allowed_origin).
  HttpServer(Router router, Runtime& runtime, std::vector<std::string> extra_origins = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port and listens with the backlog. A port that another socket
  // listens on is refused (no SO_REUSEPORT).
  Result<void> listen(std::string_view host, std::uint16_t port, int backlog);
  std::uint16_t port() const noexcept;

  // Serves until accepting fails for good; blocks the calling thread and
  // returns that error.
  std::error_code serve();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace korvella::http
