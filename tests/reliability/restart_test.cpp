// The service started again right after a run that ended with clients still
// connected (the window closed while the page held keep-alive connections).
// The process end closes the service's sockets first, so they linger in
// TIME_WAIT / FIN_WAIT2 on the service's port for up to a minute; a fresh
// start must still bind. Runs serve_local in forked processes on a free port
// of its own (the same bind code as on 18080).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "reliability/reliability_support.hpp"
#include "runtime.hpp"
#include "service.hpp"

namespace korvella::test {
namespace {

using namespace std::chrono_literals;

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct Started {
  pid_t pid = -1;
  std::string output;  // what it wrote to stdout and stderr
  bool listening = false;
};

// Forks a process that serves the service's router on `port`; returns once it
// listens or has given up. Must be called while this process has one thread.
Started start_service(std::uint16_t port) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  Started s;
  s.pid = ::fork();
  if (s.pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    new Runtime(1);
    ServeOptions options;
    options.port = port;
    serve_local(build_router(ServiceState{"/nonexistent/yt-dlp", "/nonexistent/ffmpeg"}),
                std::move(options));
    ::_exit(3);  // only when it could not serve
  }
  ::close(out[1]);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (s.output.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{out[0], POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    char buf[512];
    const auto n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    s.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  s.listening = s.output.starts_with("Korvella local service listening on 127.0.0.1:");
  return s;
}

void stop(Started& s) {
  if (s.pid <= 0) return;
  ::kill(s.pid, SIGKILL);
  ::waitpid(s.pid, nullptr, 0);
  s.pid = -1;
}

TEST(ServiceRestart, BindsRightAfterARunThatEndedWithClientsConnected) {
  const std::uint16_t port = free_port();
  Started first = start_service(port);
  ASSERT_TRUE(first.listening) << first.output;
  {
    // The page's keep-alive connections, open when the process ends.
    Connection a(port), b(port);
    EXPECT_EQ(a.request("GET", "/health").status, 200u);
    EXPECT_EQ(b.request("GET", "/health").status, 200u);
    stop(first);
  }  // and then closed by the client, as a browser does on the server's end

  Started second = start_service(port);
  stop(second);
  EXPECT_TRUE(second.listening) << "restart on port " << port << ": " << second.output;
}

}  // namespace
}  // namespace korvella::test
