#pragma once
// Who owns the other end of a loopback TCP connection. Any local account can
// connect to the service's port; the kernel knows which account's socket did.
#include <sys/socket.h>
#include <sys/types.h>

#include <optional>

namespace korvella::http {

// One end of a TCP connection (IPv4 or IPv6), as getsockname or getpeername
// gives it.
struct SocketEnd {
  sockaddr_storage address{};
};

// The connection as seen from the service: its own end and the peer's.
struct ConnectionEnds {
  SocketEnd local;
  SocketEnd remote;
};

// The ends of a connected socket; nothing when either cannot be read or the
// family is neither IPv4 nor IPv6.
std::optional<ConnectionEnds> connection_ends(int fd);

// The uid owning the peer's socket, looked up by the exact 4-tuple. Nothing
// when no live socket holds that end: a closed (orphaned or TIME_WAIT) peer
// socket no longer names its owner.
std::optional<uid_t> peer_owner(const ConnectionEnds& ends);

// The two ways of asking: the kernel's sock_diag netlink interface (one
// round trip, a hash lookup) and /proc/net/tcp{,6} (a scan of every socket).
// peer_owner takes the first and falls back to the second when netlink is
// not available.
struct PeerLookup {
  bool answered = false;  // false: the interface could not be asked
  std::optional<uid_t> owner;
};
PeerLookup peer_owner_by_sock_diag(const ConnectionEnds& ends);
PeerLookup peer_owner_by_proc(const ConnectionEnds& ends);

// True when the peer of `fd` runs as this process's effective uid.
bool peer_is_same_user(int fd);

}  // namespace korvella::http
