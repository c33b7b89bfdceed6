#include "http/peer_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/retry.hpp"
#include "platform/unique_fd.hpp"
#include "text/ascii.hpp"

namespace korvella::http {
namespace {

// A connection has two ends; the peer's socket is the one whose own (local)
// end is our remote end.
struct Endpoint {
  int family = 0;
  std::uint32_t address[4] = {};  // network order, as in the socket address
  std::uint16_t port = 0;         // network order
};

std::optional<Endpoint> endpoint_of(const SocketEnd& end) {
  Endpoint e;
  e.family = end.address.ss_family;
  if (e.family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(end.address);
    e.address[0] = in.sin_addr.s_addr;
    e.port = in.sin_port;
  } else if (e.family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(end.address);
    std::memcpy(e.address, &in6.sin6_addr, sizeof e.address);
    e.port = in6.sin6_port;
  } else {
    return std::nullopt;
  }
  return e;
}

std::size_t address_words(int family) { return family == AF_INET ? 1 : 4; }

// The same end as the other table of the kernel holds it: a client on an
// IPv6 socket that connects to ::ffff:127.0.0.1 reaches an IPv4 listener, yet
// its own socket sits in the IPv6 table under the mapped addresses (and the
// other way round). Nothing for an address that has no such twin.
std::optional<Endpoint> twin_of(const Endpoint& e) {
  const std::uint32_t mapped_prefix = htonl(0xffff);
  Endpoint twin;
  twin.port = e.port;
  if (e.family == AF_INET) {
    twin.family = AF_INET6;
    twin.address[2] = mapped_prefix;
    twin.address[3] = e.address[0];
    return twin;
  }
  if (e.address[0] != 0 || e.address[1] != 0 || e.address[2] != mapped_prefix) return std::nullopt;
  twin.family = AF_INET;
  twin.address[0] = e.address[3];
  return twin;
}

// One netlink socket per thread, kept for the thread's life: a lookup is
// then one send and one receive.
class DiagSocket {
 public:
  int get() {
    if (!fd_) {
      fd_.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
      if (fd_) {
        // The kernel answers within the send; the limit only guards the
        // io thread against a kernel that does not.
        const timeval limit{0, 100'000};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      }
    }
    return fd_.get();
  }
  void reset() { fd_.reset(); }
  std::uint32_t next_sequence() { return ++sequence_; }

 private:
  platform::UniqueFd fd_;
  std::uint32_t sequence_ = 0;
};

thread_local DiagSocket diag_socket;
std::atomic<bool> sock_diag_answered{false};

bool same_tuple(const inet_diag_sockid& a, const inet_diag_sockid& b, int family) {
  const std::size_t bytes = address_words(family) * sizeof(std::uint32_t);
  return a.idiag_sport == b.idiag_sport && a.idiag_dport == b.idiag_dport &&
         std::memcmp(a.idiag_src, b.idiag_src, bytes) == 0 &&
         std::memcmp(a.idiag_dst, b.idiag_dst, bytes) == 0;
}

// /proc/net/tcp writes each 32-bit word of an address as the hex of its
// value in host order, and the port in host order.
std::string proc_text(const Endpoint& e) {
  std::string out;
  char word[16];
  for (std::size_t i = 0; i < address_words(e.family); ++i) {
    std::snprintf(word, sizeof word, "%08X", static_cast<unsigned>(e.address[i]));
    out += word;
  }
  std::snprintf(word, sizeof word, ":%04X", static_cast<unsigned>(ntohs(e.port)));
  return out + word;
}

}  // namespace

std::optional<ConnectionEnds> connection_ends(int fd) {
  ConnectionEnds ends;
  socklen_t length = sizeof ends.local.address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local.address), &length) != 0)
    return std::nullopt;
  length = sizeof ends.remote.address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.remote.address), &length) != 0)
    return std::nullopt;
  const int family = ends.local.address.ss_family;
  if ((family != AF_INET && family != AF_INET6) || ends.remote.address.ss_family != family)
    return std::nullopt;
  return ends;
}

namespace {

PeerLookup sock_diag_lookup(const Endpoint& ours, const Endpoint& theirs) {
  const int fd = diag_socket.get();
  if (fd < 0) return {};

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = diag_socket.next_sequence();
  auto& request = message.request;
  request.sdiag_family = static_cast<std::uint8_t>(ours.family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  // The peer's socket: its source is our remote end.
  request.id.idiag_sport = theirs.port;
  request.id.idiag_dport = ours.port;
  std::memcpy(request.id.idiag_src, theirs.address, sizeof theirs.address);
  std::memcpy(request.id.idiag_dst, ours.address, sizeof ours.address);
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    diag_socket.reset();
    return {};
  }
  alignas(nlmsghdr) char reply[8192];
  // A reply to an earlier, timed-out lookup may still be queued: skip it.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t n = platform::retry_on_eintr([&] { return ::recv(fd, reply, sizeof reply, 0); });
    if (n <= 0) {
      diag_socket.reset();
      return {};
    }
    // NLMSG_OK/NLMSG_NEXT by hand: the macros mix signed and unsigned.
    const auto size = static_cast<std::size_t>(n);
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(reply + at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - at) break;
      at += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_seq != message.header.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        // ENOENT means "no such socket", but also "no TCP diag module"
        // until the interface has answered once.
        const auto* error =
            reinterpret_cast<const nlmsgerr*>(reinterpret_cast<const char*>(h) + NLMSG_HDRLEN);
        const bool no_socket =
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT;
        return {no_socket && sock_diag_answered.load(std::memory_order_relaxed), std::nullopt};
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return {};
      const auto* found =
          reinterpret_cast<const inet_diag_msg*>(reinterpret_cast<const char*>(h) + NLMSG_HDRLEN);
      // A lookup that misses the connection may land on a listener; and a
      // socket its owner has closed reports no inode and uid 0.
      sock_diag_answered.store(true, std::memory_order_relaxed);
      PeerLookup out{true, std::nullopt};
      if (same_tuple(found->id, request.id, ours.family) && found->idiag_inode != 0)
        out.owner = static_cast<uid_t>(found->idiag_uid);
      return out;
    }
  }
  return {};
}

PeerLookup proc_lookup(const Endpoint& ours, const Endpoint& theirs) {
  std::FILE* table = std::fopen(ours.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", "re");
  if (!table) return {};
  const std::string peer_local = proc_text(theirs);
  const std::string peer_remote = proc_text(ours);
  PeerLookup out{true, std::nullopt};
  char line[512];
  while (std::fgets(line, sizeof line, table)) {
    char local[64], remote[64];
    unsigned state = 0, uid = 0;
    unsigned long inode = 0;
    if (std::sscanf(line, " %*u: %63[0-9A-Fa-f:] %63[0-9A-Fa-f:] %x %*s %*s %*s %u %*d %lu", local,
                    remote, &state, &uid, &inode) != 5)
      continue;
    if (!text::ascii_iequals(local, peer_local) || !text::ascii_iequals(remote, peer_remote))
      continue;
    if (inode != 0) out.owner = static_cast<uid_t>(uid);
    break;
  }
  std::fclose(table);
  return out;
}

// Asks the table of our own family, then, when it holds no live peer, the
// other one under the twin addresses.
PeerLookup in_either_table(const ConnectionEnds& ends,
                           PeerLookup (*lookup)(const Endpoint&, const Endpoint&)) {
  const auto ours = endpoint_of(ends.local);
  const auto theirs = endpoint_of(ends.remote);
  if (!ours || !theirs) return {};
  const PeerLookup direct = lookup(*ours, *theirs);
  if (!direct.answered || direct.owner) return direct;
  const auto our_twin = twin_of(*ours);
  const auto their_twin = twin_of(*theirs);
  if (!our_twin || !their_twin) return direct;
  const PeerLookup twin = lookup(*our_twin, *their_twin);
  return twin.answered ? twin : direct;
}

}  // namespace

PeerLookup peer_owner_by_sock_diag(const ConnectionEnds& ends) {
  return in_either_table(ends, sock_diag_lookup);
}

PeerLookup peer_owner_by_proc(const ConnectionEnds& ends) {
  return in_either_table(ends, proc_lookup);
}

std::optional<uid_t> peer_owner(const ConnectionEnds& ends) {
  if (auto by_diag = peer_owner_by_sock_diag(ends); by_diag.answered) return by_diag.owner;
  return peer_owner_by_proc(ends).owner;
}

bool peer_is_same_user(int fd) {
  const auto ends = connection_ends(fd);
  if (!ends) return false;
  const auto owner = peer_owner(*ends);
  return owner && *owner == ::geteuid();
}

}  // namespace korvella::http
