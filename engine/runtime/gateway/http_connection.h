// HttpConnection: the accepted socket of one request, owned by its connection thread.
// It records what was sent: whether any reply byte went out, whether a stream head of an
// API family was written, and whether that stream's one error frame was written. A write
// that fails marks the connection broken; nothing is written after it. So whoever answers
// a failure can tell whether a fresh reply, one error frame or nothing may follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "engine/runtime/error/runtime_error.h"
#include "platform/socket.h"

namespace halvoren {

// The three API families whose error shapes and stream formats differ.
enum class ApiFamily : uint8_t { OpenAi = 0, Anthropic = 1, Ollama = 2 };

class HttpConnection {
public:
    explicit HttpConnection(platform::Socket socket) : socket_(std::move(socket)) {}

    // Writes every byte or fails with the I/O error; after a failure every write fails at once.
    // Under head_only, bytes after the reply head's blank line are dropped as if sent.
    [[nodiscard]] std::expected<void, RuntimeError> write(std::string_view bytes);

    // A HEAD request: the reply its GET gets, up to the end of its head.
    void head_only() { head_only_ = true; }
    // Receives up to `capacity` bytes; 0 is the peer's close.
    [[nodiscard]] std::expected<size_t, platform::OsError> receive(char* buffer, size_t capacity);

    // Some reply byte was handed to the socket (or a write was attempted and failed).
    [[nodiscard]] bool reply_started() const { return attempted_; }
    [[nodiscard]] uint64_t bytes_written() const { return bytes_written_; }
    [[nodiscard]] bool broken() const { return broken_; }

    // Set by the stream writer once it wrote a stream head.
    void mark_stream_started(ApiFamily family) { stream_family_ = family; }
    [[nodiscard]] std::optional<ApiFamily> stream_family() const { return stream_family_; }
    void mark_error_frame_written() { error_frame_written_ = true; }
    [[nodiscard]] bool error_frame_written() const { return error_frame_written_; }

    // The client closed its side (one poll, no wait).
    [[nodiscard]] bool peer_closed() const { return socket_.peer_closed(); }

    [[nodiscard]] platform::Socket& socket() { return socket_; }

private:
    platform::Socket socket_;
    uint64_t bytes_written_ = 0;
    std::optional<ApiFamily> stream_family_;
    bool attempted_ = false;
    bool broken_ = false;
    bool error_frame_written_ = false;
    bool head_only_ = false;
    size_t head_end_matched_ = 0;  // how much of "\r\n\r\n" the written bytes end with; 4: the head is out
};

}  // namespace halvoren
