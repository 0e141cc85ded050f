#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/socket.h"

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
        EXPECT_EQ(peer_socket_owner(accepted->fd()), current_user_id()) << host;
        EXPECT_EQ(peer_socket_owner(client->fd()), current_user_id()) << host;
        EXPECT_EQ(peer_socket_owner_from_proc_net(accepted->fd()), current_user_id()) << host;
        EXPECT_EQ(peer_socket_owner_from_proc_net(client->fd()), current_user_id()) << host;
    }
    auto pair = socket_pair();
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(peer_socket_owner(pair->first.fd()), current_user_id());
    EXPECT_EQ(peer_socket_owner(-1), std::nullopt);
}

TEST(SocketOwner, AClientOfAnotherUserIsSeenAsThatUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    constexpr uid_t kNobody = 65534;
    auto listener = TcpListener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener.has_value());
    const uint16_t port = listener->port();
    const pid_t child = ::fork();
    if (child == 0) {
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
    accepted->close();
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace platform
