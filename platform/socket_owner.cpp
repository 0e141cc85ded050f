#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/socket.h"

namespace platform {

namespace {

// Both ends of a TCP connection as the peer sees them: its own address and port first.
struct OwnerLookupEnds {
    int family = AF_INET;
    std::array<uint32_t, 4> peer_addr{};  // network order words, as the kernel keeps them
    std::array<uint32_t, 4> our_addr{};
    uint16_t peer_port = 0;  // host order
    uint16_t our_port = 0;
};

// A v4-mapped IPv6 address is looked up as the IPv4 one: that is the peer's own socket.
bool owner_read_end(const sockaddr_storage& ss, int& family, std::array<uint32_t, 4>& addr, uint16_t& port) {
    if (ss.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        family = AF_INET;
        addr = {in->sin_addr.s_addr, 0, 0, 0};
        port = ntohs(in->sin_port);
        return true;
    }
    if (ss.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        port = ntohs(in6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            family = AF_INET;
            uint32_t v4 = 0;
            std::memcpy(&v4, in6->sin6_addr.s6_addr + 12, 4);
            addr = {v4, 0, 0, 0};
        } else {
            family = AF_INET6;
            std::memcpy(addr.data(), in6->sin6_addr.s6_addr, 16);
        }
        return true;
    }
    return false;
}

std::optional<OwnerLookupEnds> owner_tcp_ends(int fd) {
    sockaddr_storage ours{}, theirs{};
    socklen_t a = sizeof ours, b = sizeof theirs;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &a) != 0) return std::nullopt;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &b) != 0) return std::nullopt;
    OwnerLookupEnds ends;
    int our_family = 0;
    if (!owner_read_end(ours, our_family, ends.our_addr, ends.our_port)) return std::nullopt;
    if (!owner_read_end(theirs, ends.family, ends.peer_addr, ends.peer_port)) return std::nullopt;
    if (our_family != ends.family) return std::nullopt;
    return ends;
}

// What one source of the socket table said: nothing (ask the next), no such socket, or its owner.
struct OwnerLookup {
    bool answered = false;
    bool found = false;
    uint32_t uid = 0;
};
constexpr OwnerLookup kNoAnswer{};
constexpr OwnerLookup kNoSuchSocket{true, false, 0};
constexpr OwnerLookup owned_by(uint32_t uid) { return {true, true, uid}; }

// One exact lookup of the peer's socket: its source is our destination and the other way round.
OwnerLookup owner_by_sock_diag(const OwnerLookupEnds& ends) {
    const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return kNoAnswer;
    Socket owned(nl);
    timeval limit{1, 0};
    ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<uint8_t>(ends.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(ends.peer_port);
    message.request.id.idiag_dport = htons(ends.our_port);
    std::memcpy(message.request.id.idiag_src, ends.peer_addr.data(), sizeof message.request.id.idiag_src);
    std::memcpy(message.request.id.idiag_dst, ends.our_addr.data(), sizeof message.request.id.idiag_dst);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return kNoAnswer;

    alignas(nlmsghdr) std::array<char, 8192> reply{};
    ssize_t n;
    do {
        n = ::recv(nl, reply.data(), reply.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return kNoAnswer;
    auto* h = reinterpret_cast<nlmsghdr*>(reply.data());
    auto left = static_cast<unsigned>(n);
    for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            // ENOENT: the table holds no such socket, an answer; anything else: ask /proc.
            if (e->error == -ENOENT) return kNoSuchSocket;
            return kNoAnswer;
        }
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            return owned_by(d->idiag_uid);
        }
    }
    return kNoAnswer;
}

// "0100007F:1F90" (IPv4) or 32 hex digits of four words (IPv6), words in host order, as
// /proc/net/tcp prints them; compared with our words printed the same way.
std::string owner_proc_net_end(int family, const std::array<uint32_t, 4>& addr, uint16_t port) {
    char text[48];
    if (family == AF_INET) {
        std::snprintf(text, sizeof text, "%08X:%04X", addr[0], port);
    } else {
        std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", addr[0], addr[1], addr[2], addr[3], port);
    }
    return text;
}

bool owner_on_loopback(int family, const std::array<uint32_t, 4>& addr) {
    if (family == AF_INET) return (ntohl(addr[0]) >> 24) == 127;
    return addr[0] == 0 && addr[1] == 0 && addr[2] == 0 && addr[3] == htonl(1);
}

// One table file searched for the socket whose local end is the peer's.
OwnerLookup owner_in_proc_net_table(const char* path, int family, const std::array<uint32_t, 4>& peer_addr,
                                    uint16_t peer_port, const std::array<uint32_t, 4>& our_addr, uint16_t our_port) {
    std::ifstream table(path);
    if (!table) return kNoAnswer;
    const std::string local = owner_proc_net_end(family, peer_addr, peer_port);
    const std::string remote = owner_proc_net_end(family, our_addr, our_port);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, l, r, st, queues, timer, retransmits;
        uint64_t uid = 0;
        if (!(fields >> slot >> l >> r >> st >> queues >> timer >> retransmits >> uid)) continue;
        if (l == local && r == remote && uid <= UINT32_MAX) return owned_by(static_cast<uint32_t>(uid));
    }
    return kNoSuchSocket;
}

// An IPv4 peer may hold an IPv6 socket connected to a v4-mapped address: that one is listed
// in tcp6 under the mapped form of both ends.
OwnerLookup owner_by_proc_net(const OwnerLookupEnds& ends) {
    if (ends.family != AF_INET)
        return owner_in_proc_net_table("/proc/net/tcp6", AF_INET6, ends.peer_addr, ends.peer_port, ends.our_addr,
                                       ends.our_port);
    const OwnerLookup v4 = owner_in_proc_net_table("/proc/net/tcp", AF_INET, ends.peer_addr, ends.peer_port,
                                                   ends.our_addr, ends.our_port);
    if (v4.found) return v4;
    const uint32_t mapped_word = htonl(0xFFFFu);
    const std::array<uint32_t, 4> peer_mapped{0, 0, mapped_word, ends.peer_addr[0]};
    const std::array<uint32_t, 4> our_mapped{0, 0, mapped_word, ends.our_addr[0]};
    const OwnerLookup v6 =
        owner_in_proc_net_table("/proc/net/tcp6", AF_INET6, peer_mapped, ends.peer_port, our_mapped, ends.our_port);
    if (v6.found || !v4.answered) return v6;
    return v4;
}

}  // namespace

PeerSocketOwner look_up_peer_socket_owner(int fd) {
    sockaddr_storage ours{};
    socklen_t len = sizeof ours;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &len) != 0) return {PeerSocketState::Gone};
    if (ours.ss_family == AF_UNIX) {
        ucred cred{};
        socklen_t size = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return {PeerSocketState::Gone};
        return {PeerSocketState::Owned, static_cast<uint32_t>(cred.uid)};
    }
    // No peer address left: the peer reset the connection, so it was here a moment ago.
    const auto ends = owner_tcp_ends(fd);
    if (!ends) return {PeerSocketState::Gone};
    OwnerLookup lookup = owner_by_sock_diag(*ends);
    if (!lookup.answered) lookup = owner_by_proc_net(*ends);
    if (!lookup.answered) return {PeerSocketState::TableUnreadable};
    if (lookup.found) return {PeerSocketState::Owned, lookup.uid};
    // A connection with an end on loopback came from this machine, whatever its other address.
    const bool local = owner_on_loopback(ends->family, ends->peer_addr) || owner_on_loopback(ends->family, ends->our_addr);
    return {local ? PeerSocketState::Gone : PeerSocketState::NotOnTable};
}

std::optional<uint32_t> peer_socket_owner(int fd) {
    const PeerSocketOwner owner = look_up_peer_socket_owner(fd);
    if (owner.state != PeerSocketState::Owned) return std::nullopt;
    return owner.uid;
}

std::optional<uint32_t> peer_socket_owner_from_proc_net(int fd) {
    const auto ends = owner_tcp_ends(fd);
    if (!ends) return std::nullopt;
    const OwnerLookup lookup = owner_by_proc_net(*ends);
    if (!lookup.found) return std::nullopt;
    return lookup.uid;
}

uint32_t current_user_id() { return static_cast<uint32_t>(::geteuid()); }

}  // namespace platform
