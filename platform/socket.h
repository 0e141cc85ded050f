// TCP sockets for the gateway: an owned connection (Socket), a bound listener
// (TcpListener), name resolution and a loopback test. Sends never raise SIGPIPE
// (MSG_NOSIGNAL, and ignore_sigpipe() for the whole process). A Socket is used by one
// thread at a time; a TcpListener by the accept loop only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file.h"  // ignore_sigpipe
#include "platform/os_error.h"

namespace platform {

// An owned socket descriptor, closed when the owner is destroyed.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    [[nodiscard]] int fd() const { return fd_; }
    void close();

    // Sends every byte, retrying short sends and EINTR. A timed-out send (SO_SNDTIMEO)
    // fails with EAGAIN.
    [[nodiscard]] std::expected<void, OsError> send_all(std::string_view bytes);
    // Receives up to `capacity` bytes; 0 is the peer's orderly close. EINTR is retried.
    [[nodiscard]] std::expected<size_t, OsError> receive(char* buffer, size_t capacity);

    [[nodiscard]] std::expected<void, OsError> set_blocking(bool blocking);
    [[nodiscard]] std::expected<void, OsError> set_no_delay(bool on);
    // Zero clears the time-out.
    [[nodiscard]] std::expected<void, OsError> set_receive_timeout(std::chrono::milliseconds timeout);
    [[nodiscard]] std::expected<void, OsError> set_send_timeout(std::chrono::milliseconds timeout);
    // Shuts down the sending side (the peer then reads end of stream).
    void shutdown_write();
    // Without waiting: whether the peer has closed its sending side or the connection
    // failed. Unread bytes do not count; a peer that only half-closes counts as gone.
    [[nodiscard]] bool peer_closed() const;

private:
    int fd_ = -1;
};

// Shuts down the receiving side of an open socket, by descriptor, from any thread: a
// receive blocked on it returns end of stream; sending still works. The caller makes sure
// the descriptor is still the socket's (not closed and reused meanwhile).
void shutdown_receive(int fd);

// True for the receive errors that mean the connection was shut down by the peer.
[[nodiscard]] bool is_connection_closed_error(const OsError& e);
// True for EAGAIN/EWOULDBLOCK (a receive or send time-out on a blocking socket).
[[nodiscard]] bool is_timeout_error(const OsError& e);

class TcpListener {
public:
    TcpListener() = default;
    TcpListener(TcpListener&&) noexcept = default;
    TcpListener& operator=(TcpListener&&) noexcept = default;

    // Resolves host (a name is looked up) and binds the first address that takes the port,
    // with SO_REUSEADDR; the last error when none does. Port 0 picks a free port.
    [[nodiscard]] static std::expected<TcpListener, OsError> bind(const std::string& host, uint16_t port,
                                                                  int backlog = 1024);

    [[nodiscard]] bool valid() const { return socket_.valid(); }
    [[nodiscard]] uint16_t port() const { return port_; }
    // Whether the bound address is a loopback address.
    [[nodiscard]] bool loopback() const { return loopback_; }
    // The bound address as a Host header writes it: "127.0.0.2", "[::1]".
    [[nodiscard]] const std::string& host_text() const { return host_text_; }
    [[nodiscard]] std::expected<void, OsError> set_nonblocking();
    // Waits until a connection is waiting or the time passes; true when one is.
    [[nodiscard]] bool wait_readable(std::chrono::milliseconds timeout) const;
    // One accepted connection (close-on-exec). EAGAIN when none is waiting on a
    // non-blocking listener.
    [[nodiscard]] std::expected<Socket, OsError> accept();

private:
    Socket socket_;
    uint16_t port_ = 0;
    bool loopback_ = false;
    std::string host_text_;
};

// A client connection to host:port (for tests, tools and benchmarks).
[[nodiscard]] std::expected<Socket, OsError> connect_tcp(const std::string& host, uint16_t port);
// A connected pair of stream sockets (AF_UNIX), for tests of code that writes to a socket.
[[nodiscard]] std::expected<std::pair<Socket, Socket>, OsError> socket_pair();

// Whether every address the host resolves to is a loopback address; none when it does
// not resolve. "localhost" and "::1" resolve without DNS on this system.
[[nodiscard]] std::optional<bool> host_is_loopback(const std::string& host);

}  // namespace platform
