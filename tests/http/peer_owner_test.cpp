// The owner of a loopback connection's far end, by both lookups: the
// connecting program's account, and nothing once it has let go of its socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "http/peer_owner.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace korvella::http {
namespace {

constexpr uid_t NOBODY = 65534;

using Fd = platform::UniqueFd;

// A listener on the loopback address of `family`; nothing when the family
// has no loopback here (IPv6 switched off).
struct Listener {
  Fd fd;
  sockaddr_storage address{};
  socklen_t length = 0;
  std::uint16_t port = 0;
};

std::optional<Listener> listen_on_loopback(int family) {
  Listener l;
  l.fd = Fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (l.fd.get() < 0) return std::nullopt;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(l.address);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    l.length = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(l.address);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    l.length = sizeof in6;
  }
  if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&l.address), l.length) != 0)
    return std::nullopt;
  if (::listen(l.fd.get(), 8) != 0) return std::nullopt;
  if (::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&l.address), &l.length) != 0)
    return std::nullopt;
  l.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(l.address).sin_port
                                   : reinterpret_cast<sockaddr_in6&>(l.address).sin6_port);
  return l;
}

Fd connect_to(const Listener& l) {
  Fd fd(::socket(l.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&l.address), l.length), 0)
      << std::strerror(errno);
  return fd;
}

// A client on an IPv6 socket reaching an IPv4 listener through
// ::ffff:127.0.0.1: the listener sees an IPv4 peer, while the client's socket
// sits in the kernel's IPv6 table. Nothing when IPv6 sockets are off here.
std::optional<Fd> connect_mapped(const Listener& l) {
  Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(l.port);
  EXPECT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr), 1);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0)
      << std::strerror(errno);
  return fd;
}

Fd accept_within(const Listener& l, int timeout_ms) {
  pollfd pfd{l.fd.get(), POLLIN, 0};
  if (::poll(&pfd, 1, timeout_ms) != 1) return Fd();
  return Fd(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

// Both lookups agree on `expected` for the connection with these ends.
void expect_owner(const ConnectionEnds& ends, std::optional<uid_t> expected,
                  const std::string& what) {
  const auto by_diag = peer_owner_by_sock_diag(ends);
  const auto by_proc = peer_owner_by_proc(ends);
  EXPECT_TRUE(by_diag.answered) << what;
  EXPECT_TRUE(by_proc.answered) << what;
  EXPECT_EQ(by_diag.owner, expected) << what << " (sock_diag)";
  EXPECT_EQ(by_proc.owner, expected) << what << " (/proc/net)";
  EXPECT_EQ(peer_owner(ends), expected) << what;
}

void expect_owner(int fd, std::optional<uid_t> expected, const std::string& what) {
  const auto ends = connection_ends(fd);
  ASSERT_TRUE(ends) << what;
  expect_owner(*ends, expected, what);
}

TEST(PeerOwner, OurOwnConnectionsAreOurs) {
  for (int family : {AF_INET, AF_INET6}) {
    const std::string what = family == AF_INET ? "IPv4" : "IPv6";
    auto listener = listen_on_loopback(family);
    if (!listener) {
      ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback";
      continue;  // IPv6 is off on this machine
    }
    const Fd client = connect_to(*listener);
    const Fd served = accept_within(*listener, 1000);
    ASSERT_GE(served.get(), 0) << what;
    expect_owner(served.get(), ::geteuid(), what);
    EXPECT_TRUE(peer_is_same_user(served.get())) << what;
  }
}

TEST(PeerOwner, AnIpv6ClientOfTheIpv4ListenerIsFoundInTheIpv6Table) {
  auto listener = listen_on_loopback(AF_INET);
  ASSERT_TRUE(listener);
  std::optional<Fd> client = connect_mapped(*listener);
  if (!client) GTEST_SKIP() << "no IPv6 sockets here";
  const Fd served = accept_within(*listener, 1000);
  ASSERT_GE(served.get(), 0);
  const auto ends = connection_ends(served.get());
  ASSERT_TRUE(ends);
  ASSERT_EQ(ends->remote.address.ss_family, AF_INET) << "the listener sees an IPv4 peer";
  expect_owner(*ends, ::geteuid(), "IPv6 client via ::ffff:127.0.0.1");
  EXPECT_TRUE(peer_is_same_user(served.get()));

  // Closed, it names nobody in either table.
  client->reset();
  expect_owner(*ends, std::nullopt, "IPv6 client after it closed");
  EXPECT_FALSE(peer_is_same_user(served.get()));
}

TEST(PeerOwner, AClosedPeerSocketNamesNoOwner) {
  auto listener = listen_on_loopback(AF_INET);
  ASSERT_TRUE(listener);
  Fd client = connect_to(*listener);
  const Fd served = accept_within(*listener, 1000);
  ASSERT_GE(served.get(), 0);
  // Orphaned, the socket reports uid 0 and no inode; under root that would
  // otherwise pass for the service's own user.
  client.reset();
  expect_owner(served.get(), std::nullopt, "after the client closed");
  EXPECT_FALSE(peer_is_same_user(served.get()));

  // Reset, the peer socket is gone altogether.
  Fd reset_client = connect_to(*listener);
  const Fd reset_served = accept_within(*listener, 1000);
  ASSERT_GE(reset_served.get(), 0);
  const auto ends = connection_ends(reset_served.get());
  ASSERT_TRUE(ends);
  const linger abort_now{1, 0};
  ::setsockopt(reset_client.get(), SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
  reset_client.reset();
  expect_owner(*ends, std::nullopt, "after the client reset");
}

TEST(PeerOwner, AnotherAccountsConnectionIsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user (setpriv --reuid) needs root";
  auto listener = listen_on_loopback(AF_INET);
  ASSERT_TRUE(listener);
  // curl connects to the mapped address from an IPv6 socket.
  for (const std::string host : {"127.0.0.1", "[::ffff:127.0.0.1]"}) {
    const std::string url = "http://" + host + ":" + std::to_string(listener->port) + "/";
    const char* argv[] = {"/usr/bin/setpriv", "--reuid",       "65534", "--regid", "65534",
                          "--clear-groups",   "/usr/bin/curl", "-s",    "-m",      "10",
                          url.c_str(),        nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    const Fd served = accept_within(*listener, 10'000);
    EXPECT_GE(served.get(), 0) << "curl as nobody did not connect to " << host;
    if (served.get() >= 0) {
      expect_owner(served.get(), NOBODY, "curl as nobody to " + host);
      EXPECT_FALSE(peer_is_same_user(served.get())) << host;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace
}  // namespace korvella::http
