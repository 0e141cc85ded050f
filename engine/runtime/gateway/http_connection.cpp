/*
 * Sends reply bytes through the socket while keeping the flags and the byte count that later error
 * handling relies on, and cuts HEAD replies at the end of their head.
 */
#include "engine/runtime/gateway/http_connection.h"

#include <cerrno>

namespace halvoren {

std::expected<void, RuntimeError> HttpConnection::write(std::string_view bytes) {
    if (broken_) return std::unexpected(RuntimeError::io(platform::OsError{EPIPE, "send"}));
    attempted_ = true;
    if (head_only_) {
        constexpr std::string_view kHeadEnd = "\r\n\r\n";
        size_t keep = 0;
        // The match count is a member, so a blank line split over two writes is still found. After
        // "\r\n\r", another "\r" sets it back to 1.
        while (keep < bytes.size() && head_end_matched_ < kHeadEnd.size()) {
            const char c = bytes[keep++];
            // A mismatch restarts the match; "\r" itself may begin it again.
            head_end_matched_ = c == kHeadEnd[head_end_matched_] ? head_end_matched_ + 1 : (c == '\r' ? 1 : 0);
        }
        bytes = bytes.substr(0, keep);
        if (bytes.empty()) return {};
    }
    auto sent = socket_.send_all(bytes);
    if (!sent) {
        broken_ = true;
        return std::unexpected(RuntimeError::io(sent.error()));
    }
    bytes_written_ += bytes.size();
    return {};
}

std::expected<size_t, platform::OsError> HttpConnection::receive(char* buffer, size_t capacity) {
    return socket_.receive(buffer, capacity);
}

}  // namespace halvoren
