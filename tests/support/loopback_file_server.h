// A tiny HTTP/1.0 file server on 127.0.0.1 (port 0) for download tests, one thread per
// connection. Paths: /m.gguf (300,000 bytes), /proj.gguf (5,000), /to-http (302 to /m.gguf),
// /to-file (302 to a file: URL), /slow.gguf (640 KiB in 40 pieces 50 ms apart), /cut.gguf
// (announces 100,000 bytes, sends 40,000); anything else is a 404.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvoren::testing {

using namespace std::chrono_literals;

// A tiny HTTP/1.0 server on 127.0.0.1 with a fixed set of paths, one thread per connection.
class LoopbackServer {
public:
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname, which
    // must follow bind, reads it back for url(). Listening starts before the accept thread, so a
    // test may connect as soon as the constructor returns.
    LoopbackServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        EXPECT_EQ(::listen(fd_, 16), 0);
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    // The flag goes first: shutdown makes the blocked accept4 fail, and accept_loop then returns
    // instead of retrying. The accept thread is joined before workers_ is walked, because it may
    // still be adding to the vector. Joining a worker waits for serve to finish, so clients must
    // have sent their request or closed by then.
    ~LoopbackServer() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        accept_thread_.join();
        for (auto& t : workers_) t.join();
    }

    [[nodiscard]] std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Byte i is seed plus (i * 7 % 251): with seed 'a' (97) the bytes start 97, 104, 111, and i =
    // 36 gives 252 % 251 = 1, so 98. Only seed and position count, so a test can rebuild the
    // content to compare, and a shorter body is a prefix of a longer one.
    static std::string body(size_t n, char seed) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
        return s;
    }

private:
    void accept_loop() {
        while (!stopping_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stopping_) return;
                continue;
            }
            workers_.emplace_back([this, c] { serve(c); });
        }
    }
    static void send_all(int c, std::string_view data) {
        // send may take only part of the data, so the loop drops what went out and tries the rest.
        // MSG_NOSIGNAL turns a client that hung up into an error return; otherwise SIGPIPE would
        // by default end the test program.
        while (!data.empty()) {
            ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            data.remove_prefix(static_cast<size_t>(n));
        }
    }
    void serve(int c) {
        std::string request;
        char buf[4096];
        // The request may arrive in pieces. A client that closes without sending anything leaves
        // the path empty, which ends in the 404.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        std::istringstream line(request);
        std::string method, path;
        line >> method >> path;
        auto head = [](int status, const std::string& extra, size_t length) {
            return "HTTP/1.0 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(length) + "\r\n" +
                   extra + "Connection: close\r\n\r\n";
        };
        if (path == "/m.gguf") {
            std::string b = body(300000, 'a');
            send_all(c, head(200, "", b.size()) + b);
        } else if (path == "/proj.gguf") {
            std::string b = body(5000, 'p');
            send_all(c, head(200, "", b.size()) + b);
        } else if (path == "/to-http") {
            send_all(c, head(302, "Location: " + url("/m.gguf") + "\r\n", 0));
        } else if (path == "/to-file") {
            send_all(c, head(302, "Location: file:///etc/hostname\r\n", 0));
        } else if (path == "/slow.gguf") {
            // 40 pieces of 16 KiB, 50 ms apart: two seconds in all.
            std::string b = body(40 * 16384, 's');
            send_all(c, head(200, "", b.size()));
            // Checking the flag between pieces lets the destructor join without sitting out the
            // remaining pauses.
            for (size_t i = 0; i < 40 && !stopping_; ++i) {
                send_all(c, std::string_view(b).substr(i * 16384, 16384));
                std::this_thread::sleep_for(50ms);
            }
        } else if (path == "/cut.gguf") {
            std::string b = body(100000, 'c');
            send_all(c, head(200, "", b.size()) + b.substr(0, 40000));
        } else {
            send_all(c, head(404, "", 9) + "not found");
        }
        ::close(c);
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    std::vector<std::thread> workers_;  // joined at the end; only the accept thread adds
};

}  // namespace halvoren::testing
