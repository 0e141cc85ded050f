// Who is at the other end of a connected local socket: the user id that owns the peer's
// socket, read from the kernel's socket table (sock_diag over netlink; /proc/net/tcp and
// tcp6 when netlink is not there) for TCP, and from SO_PEERCRED for a Unix socket. Lets a
// server that holds no key tell its own user's clients from other users' on one machine.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// What the socket table says of the peer of a connected socket.
enum class PeerSocketState {
    Owned,            // found: `uid` owns it
    Gone,             // on this machine (an end on loopback, or no peer left) but not on the table
    NotOnTable,       // neither end on loopback and not on the table: a host elsewhere
    TableUnreadable,  // neither netlink nor /proc/net could be asked
};
struct PeerSocketOwner {
    PeerSocketState state = PeerSocketState::TableUnreadable;
    uint32_t uid = 0;
};
[[nodiscard]] PeerSocketOwner look_up_peer_socket_owner(int fd);

// The uid that owns the peer socket of the connected socket `fd`; none when the peer is
// not on this machine's socket table (a remote host) or cannot be found (it went away).
[[nodiscard]] std::optional<uint32_t> peer_socket_owner(int fd);

// The same for a TCP socket, read from /proc/net/tcp and tcp6 only: what is asked when the
// netlink socket table cannot be (kept apart so that path is tested too).
[[nodiscard]] std::optional<uint32_t> peer_socket_owner_from_proc_net(int fd);

// The user id this process runs as (effective uid: the one its sockets are owned by).
[[nodiscard]] uint32_t current_user_id();

}  // namespace platform
