/*
 * Wraps stream sockets in owning objects and reports failed system calls as OsError.
 * TcpListener::bind and connect_tcp follow one pattern: resolve the host to a list of addresses,
 * try them in order, and return the first that works or else the last error. Each new descriptor
 * goes straight into a Socket, so a failed attempt closes it before the next address is tried.
 * Time-outs are kernel socket options; when one expires, send_all or receive returns an error that
 * is_timeout_error recognises.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this test, a move onto itself would close the live descriptor.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Socket::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Marks the descriptor as gone, so the destructor does not close the number again after an
        // explicit close.
        fd_ = -1;
    }
}

// On an error, part of the bytes may already have been sent and the count is not reported, so the
// caller cannot resume the message on this connection.
std::expected<void, OsError> Socket::send_all(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error("send"));
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

// Pass a capacity above 0: a zero-length receive also returns 0, which would look like the peer's
// close.
std::expected<size_t, OsError> Socket::receive(char* buffer, size_t capacity) {
    while (true) {
        ssize_t n = ::recv(fd_, buffer, capacity, 0);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        return std::unexpected(last_os_error("recv"));
    }
}

std::expected<void, OsError> Socket::set_blocking(bool blocking) {
    int flags = ::fcntl(fd_, F_GETFL, 0);
    if (flags < 0) return std::unexpected(last_os_error("fcntl"));
    // Starts from the current flags so that only O_NONBLOCK changes and the other status flags
    // survive.
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (::fcntl(fd_, F_SETFL, flags) < 0) return std::unexpected(last_os_error("fcntl"));
    return {};
}

std::expected<void, OsError> Socket::set_no_delay(bool on) {
    // TCP_NODELAY turns off Nagle's algorithm, so small writes do not wait for earlier data to be
    // acknowledged.
    int v = on ? 1 : 0;
    if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) < 0)
        return std::unexpected(last_os_error("TCP_NODELAY"));
    return {};
}

namespace {

std::expected<void, OsError> set_timeout(int fd, int option, std::chrono::milliseconds timeout, const char* what) {
    timeval tv{};
    // Negative values become 0, which the kernel takes as no time-out. 2,500 ms splits into 2
    // seconds and 500,000 microseconds.
    const auto ms = timeout.count() < 0 ? 0 : timeout.count();
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) < 0) return std::unexpected(last_os_error(what));
    return {};
}

bool is_loopback_address(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// Numeric text of an address, bracketed for IPv6 as URLs and Host headers write it.
std::string host_header_text(const sockaddr_storage& ss) {
    // INET6_ADDRSTRLEN has room for the longest text of either family with its terminator. A
    // failed conversion or another family gives an empty string.
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return {};
        return text;
    }
    if (ss.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) return {};
        return std::string("[") + text + "]";
    }
    return {};
}

// The resolver's error as an OsError (EAI codes are not errno values).
OsError resolve_error(int rc, const std::string& host) {
    // EAI_SYSTEM says the cause is in errno. Other resolver codes are reported as EHOSTUNREACH,
    // with the resolver's own text in the message.
    if (rc == EAI_SYSTEM) return last_os_error("resolve " + host);
    return OsError{EHOSTUNREACH, std::string("resolve ") + host + ": " + gai_strerror(rc)};
}

// Frees the resolver's list on every way out of the owning function. It is passed by reference
// because a copy would free the same list twice.
struct AddrList {
    addrinfo* head = nullptr;
    ~AddrList() {
        if (head != nullptr) freeaddrinfo(head);
    }
};

// Brackets of an IPv6 literal ("[::1]") are not part of the address.
std::string bare_host(const std::string& host) {
    // The size test comes first because front() and back() are undefined on an empty string; a
    // lone "[" is returned as it is.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// The stream-socket addresses of host:service, into `list`.
std::expected<void, OsError> resolve_stream(const std::string& host, const std::string& service, int flags,
                                            AddrList& list) {
    addrinfo hints{};
    // AF_UNSPEC asks for both IPv4 and IPv6 addresses; naming the socket type avoids getting each
    // address once per type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    const std::string name = bare_host(host);
    int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list.head);
    if (rc != 0) return std::unexpected(resolve_error(rc, host));
    return {};
}

}  // namespace

std::expected<void, OsError> Socket::set_receive_timeout(std::chrono::milliseconds timeout) {
    return set_timeout(fd_, SO_RCVTIMEO, timeout, "SO_RCVTIMEO");
}

std::expected<void, OsError> Socket::set_send_timeout(std::chrono::milliseconds timeout) {
    return set_timeout(fd_, SO_SNDTIMEO, timeout, "SO_SNDTIMEO");
}

void Socket::shutdown_write() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool Socket::peer_closed() const {
    if (fd_ < 0) return true;
    // POLLRDHUP must be asked for, while poll reports POLLHUP and POLLERR regardless. The time-out
    // of 0 makes it return at once.
    pollfd p{fd_, POLLRDHUP, 0};
    int rc = 0;
    do {
        rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// EPIPE is what a send reports on a closed connection, so the test fits errors from send_all as
// well as receive.
bool is_connection_closed_error(const OsError& e) {
    return e.code == ECONNRESET || e.code == ECONNABORTED || e.code == ESHUTDOWN || e.code == ENOTCONN ||
           e.code == EPIPE;
}

void shutdown_receive(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_RD);
}

bool is_timeout_error(const OsError& e) { return e.code == EAGAIN || e.code == EWOULDBLOCK; }

std::expected<TcpListener, OsError> TcpListener::bind(const std::string& host, uint16_t port, int backlog) {
    AddrList list;
    const std::string service = std::to_string(port);
    if (auto r = resolve_stream(host, service, AI_PASSIVE, list); !r) return std::unexpected(r.error());
    // Starting value for the error returned at the end; each failed attempt overwrites it.
    OsError last{EADDRNOTAVAIL, "bind " + host};
    for (addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = last_os_error("socket");
            continue;
        }
        Socket s(fd);
        // Must be set before bind to have an effect: it lets a restarted listener take a port that
        // still has old connections in TIME_WAIT.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
            last = last_os_error("bind " + host + ":" + service);
            continue;
        }
        if (::listen(fd, backlog) < 0) {
            last = last_os_error("listen");
            continue;
        }
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        TcpListener listener;
        // Asks the kernel what was really bound; for port 0 this is where the chosen port becomes
        // known. If the call fails, the listener keeps port 0, loopback false and an empty host
        // text.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
            if (bound.ss_family == AF_INET) listener.port_ = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
            if (bound.ss_family == AF_INET6) listener.port_ = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
            listener.loopback_ = is_loopback_address(reinterpret_cast<sockaddr*>(&bound));
            listener.host_text_ = host_header_text(bound);
        }
        // The move leaves s at -1, so its destructor does not close the listening descriptor on
        // return.
        listener.socket_ = std::move(s);
        return listener;
    }
    return std::unexpected(last);
}

std::expected<void, OsError> TcpListener::set_nonblocking() { return socket_.set_blocking(false); }

// False also covers an interrupted or failed poll, so it does not prove that the full time has
// passed.
bool TcpListener::wait_readable(std::chrono::milliseconds timeout) const {
    pollfd p{socket_.fd(), POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    return rc > 0 && (p.revents & POLLIN) != 0;
}

std::expected<Socket, OsError> TcpListener::accept() {
    // On Linux the accepted socket does not inherit O_NONBLOCK, so it starts out blocking even
    // when the listener is not.
    int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return std::unexpected(last_os_error("accept"));
    return Socket(fd);
}

std::expected<Socket, OsError> connect_tcp(const std::string& host, uint16_t port) {
    AddrList list;
    const std::string service = std::to_string(port);
    if (auto r = resolve_stream(host, service, 0, list); !r) return std::unexpected(r.error());
    OsError last{ECONNREFUSED, "connect " + host};
    for (addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = last_os_error("socket");
            continue;
        }
        Socket s(fd);
        int r;
        do {
            r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            last = last_os_error("connect " + host + ":" + service);
            continue;
        }
        return s;
    }
    return std::unexpected(last);
}

std::expected<std::pair<Socket, Socket>, OsError> socket_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) return std::unexpected(last_os_error("socketpair"));
    // Each end gets its own owner, so closing one leaves the other open to read end of stream.
    return std::pair<Socket, Socket>(Socket(fds[0]), Socket(fds[1]));
}

std::optional<bool> host_is_loopback(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The same hints as in TcpListener::bind, so the answer is about the kind of addresses bind
    // would try.
    hints.ai_flags = AI_PASSIVE;
    AddrList list;
    const std::string name = bare_host(host);
    if (::getaddrinfo(name.c_str(), "0", &hints, &list.head) != 0 || list.head == nullptr) return std::nullopt;
    for (addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
        if (!is_loopback_address(ai->ai_addr)) return false;
    }
    return true;
}

}  // namespace platform
