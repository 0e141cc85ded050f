/*
 * Checks that the user owning the far end of a connection can be found from the near end's
 * descriptor. The tests open real connections within this machine, accept them, and ask about the
 * peer, in several cases also through the lookup that goes by /proc/net. look_up_peer_socket_owner
 * tells an owned, a gone and an unlisted peer apart, while peer_socket_owner gives just a user id
 * or nothing. Cases that need IPv6, a non-loopback address, a separate network namespace or root
 * are skipped where the system lacks them.
 */
#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/socket.h"
#include "tests/support/network_namespace.h"

namespace platform {
namespace {

TEST(SocketOwner, ConnectionsThisTestOpensAreItsOwn) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        auto listener = TcpListener::bind(host, 0);
        if (!listener && std::string(host) == "::1") continue;  // no IPv6 loopback here
        ASSERT_TRUE(listener.has_value()) << host;
        auto client = connect_tcp(host, listener->port());
        ASSERT_TRUE(client.has_value()) << host;
        auto accepted = listener->accept();
        ASSERT_TRUE(accepted.has_value()) << host;
        // Both ends belong to this one process, so asking from either side must give the current
        // user.
        EXPECT_EQ(peer_socket_owner(accepted->fd()), current_user_id()) << host;
        EXPECT_EQ(peer_socket_owner(client->fd()), current_user_id()) << host;
        EXPECT_EQ(peer_socket_owner_from_proc_net(accepted->fd()), current_user_id()) << host;
        EXPECT_EQ(peer_socket_owner_from_proc_net(client->fd()), current_user_id()) << host;
    }
    auto pair = socket_pair();
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(peer_socket_owner(pair->first.fd()), current_user_id());
    // An invalid descriptor has no peer, so the answer is empty and not some user id.
    EXPECT_EQ(peer_socket_owner(-1), std::nullopt);
}

// A client on an IPv6 socket connected to the v4-mapped loopback address: /proc lists it in
// tcp6 although the server sees an IPv4 peer.
TEST(SocketOwner, AMappedClientOnAnIpv6SocketIsFoundInProcNet) {
    auto listener = TcpListener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener.has_value());
    // The socket is made by hand to fix its family as IPv6, while the v4-mapped address below
    // leads it to the IPv4 listener.
    const int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) GTEST_SKIP() << "no IPv6 sockets here";
    Socket client(s);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(listener->port());
    ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr), 1);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(peer_socket_owner(accepted->fd()), current_user_id());
    EXPECT_EQ(peer_socket_owner_from_proc_net(accepted->fd()), current_user_id());
}

// A local peer that reset its connection is gone, not a stranger and not a pass.
TEST(SocketOwner, ALocalPeerThatResetIsGone) {
    auto listener = TcpListener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener.has_value());
    auto client = connect_tcp("127.0.0.1", listener->port());
    ASSERT_TRUE(client.has_value());
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted.has_value());
    // Linger switched on with a time of zero makes close send a reset instead of the usual orderly
    // shutdown.
    const linger abort_close{1, 0};
    ASSERT_EQ(::setsockopt(client->fd(), SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close), 0);
    client->close();
    char c;
    (void)::recv(accepted->fd(), &c, 1, 0);  // takes the reset in
    EXPECT_EQ(look_up_peer_socket_owner(accepted->fd()).state, PeerSocketState::Gone);
    EXPECT_EQ(peer_socket_owner(accepted->fd()), std::nullopt);
}

// A peer elsewhere is on no table of this machine: seen from a network namespace of its own,
// a connection between two non-loopback addresses is just that.
TEST(SocketOwner, APeerOnNoTableOfThisMachineIsNotGone) {
    const std::string address = halvoren::testing::first_non_loopback_ipv4();
    if (address.empty()) GTEST_SKIP() << "no non-loopback IPv4 address here";
    auto listener = TcpListener::bind(address, 0);
    ASSERT_TRUE(listener.has_value()) << address;
    auto client = connect_tcp(address, listener->port());
    ASSERT_TRUE(client.has_value());
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted.has_value());
    // Asked first from the namespace the connection lives in, where the peer is listed, so that
    // the different answer below comes from the change of namespace alone.
    EXPECT_EQ(look_up_peer_socket_owner(accepted->fd()).state, PeerSocketState::Owned);
    PeerSocketOwner elsewhere;
    if (!halvoren::testing::in_own_network_namespace([&] { elsewhere = look_up_peer_socket_owner(accepted->fd()); }))
        GTEST_SKIP() << "no network namespace of our own here";
    EXPECT_EQ(elsewhere.state, PeerSocketState::NotOnTable);
}

TEST(SocketOwner, AClientOfAnotherUserIsSeenAsThatUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    constexpr uid_t kNobody = 65534;
    auto listener = TcpListener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener.has_value());
    const uint16_t port = listener->port();
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user is no longer root, setgid would be refused. Both
        // change before the socket is created, so the socket belongs to the new user. Exit codes 2
        // and 3 tell a failed switch from a failed connection, and _exit skips the exit handlers
        // inherited from the parent.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
        char c;
        (void)!::read(s, &c, 1);  // held open until the parent has looked
        ::_exit(0);
    }
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(peer_socket_owner(accepted->fd()), std::optional<uint32_t>(kNobody));
    EXPECT_EQ(peer_socket_owner_from_proc_net(accepted->fd()), std::optional<uint32_t>(kNobody));
    // Closing this end makes the child's read return, after which it exits with 0; waiting for the
    // child first would hang, as it stays blocked in that read.
    accepted->close();
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace platform
