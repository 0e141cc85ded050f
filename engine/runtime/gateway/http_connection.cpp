#include "engine/runtime/gateway/http_connection.h"

#include <cerrno>

namespace halvoren {

std::expected<void, RuntimeError> HttpConnection::write(std::string_view bytes) {
    if (broken_) return std::unexpected(RuntimeError::io(platform::OsError{EPIPE, "send"}));
    attempted_ = true;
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
