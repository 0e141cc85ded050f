// Reading one request from a connection: the head (up to a blank line, at most 64 KiB
// plus one receive), then a body of exactly Content-Length bytes (at most 24 MiB).
// There is no keep-alive, no pipelining and no chunked body. Unreadable requests fail
// with RuntimeError::Http carrying the message the 400 reply shows; receive failures and
// time-outs fail with RuntimeError::Io and get no reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/runtime/error/runtime_error.h"
#include "engine/runtime/gateway/http_connection.h"

namespace halvoren {

inline constexpr size_t kMaxHeadBytes = 65535;
inline constexpr uint64_t kMaxBodyBytes = 25'165'824;  // 24 MiB

struct HttpRequest {
    std::string method;  // as sent; matching is case-sensitive
    std::string target;  // path and query, as sent
    std::optional<std::string> presented_key;
    std::optional<std::string> host;    // the one "Host" header, trimmed (two are refused)
    std::optional<std::string> origin;  // the one "Origin" header, trimmed (two are refused)
    uint64_t content_length = 0;
    std::string body;

    // The target before the first "?".
    [[nodiscard]] std::string_view route_path() const;
};

// The head's bytes and what arrived after it.
struct RawHead {
    std::string head;      // without the blank line
    std::string leftover;  // bytes received after "\r\n\r\n"
};

// Receives from a connection before a deadline (none: no limit). The socket's own receive
// time-out (`socket_timeout`, 0 for none) still bounds each receive; when the time left is
// shorter, the time-out is narrowed to it for that receive and put back afterwards. Past
// the deadline a receive fails as timed out (EAGAIN) without waiting.
class DeadlineReceiver {
public:
    DeadlineReceiver(HttpConnection& conn, std::chrono::milliseconds socket_timeout)
        : conn_(conn), socket_timeout_(socket_timeout) {}
    ~DeadlineReceiver();
    DeadlineReceiver(const DeadlineReceiver&) = delete;
    DeadlineReceiver& operator=(const DeadlineReceiver&) = delete;

    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
    [[nodiscard]] std::expected<size_t, platform::OsError> receive(char* buffer, size_t capacity);
    // A receive failed because the deadline or the socket's time-out passed.
    [[nodiscard]] bool timed_out() const { return timed_out_; }

private:
    HttpConnection& conn_;
    std::chrono::milliseconds socket_timeout_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool narrowed_ = false;
    bool timed_out_ = false;
};

// Receives until "\r\n\r\n".
[[nodiscard]] std::expected<RawHead, RuntimeError> read_head(DeadlineReceiver& receiver);

// Splits the head into request line and headers (method, target, Content-Length, the
// presented key, Host, Origin). The head must be valid UTF-8.
[[nodiscard]] std::expected<HttpRequest, RuntimeError> parse_head(std::string_view head);

// Reads the body after the head: refuses more than 24 MiB before reading, takes the
// leftover bytes (extra bytes are ignored), receives the rest, checks UTF-8.
[[nodiscard]] std::expected<void, RuntimeError> read_body(DeadlineReceiver& receiver, HttpRequest& request,
                                                          std::string_view leftover);

// "digits only, one leading '+', no overflow"; none otherwise.
[[nodiscard]] std::optional<uint64_t> parse_content_length(std::string_view value);

}  // namespace halvoren
