/*
 * Turns raw bytes from a connection into a parsed HTTP request, in three steps that build on each
 * other. read_head collects bytes up to the blank line and keeps what came after it, parse_head
 * fills an HttpRequest from the head alone, and read_body needs that request's content_length and
 * the kept bytes to complete the body. Both reading steps draw from a DeadlineReceiver, which
 * holds the deadline between calls and remembers whether a time-out occurred.
 */
#include "engine/runtime/gateway/http_request.h"

#include <cerrno>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/unicode.h"

namespace halvoren {

namespace {

RuntimeError bad(std::string_view message) { return RuntimeError::http(std::string(message)); }

// Splits on runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view line) {
    // The tokens are views into line and stay valid only as long as its bytes; parse_head copies
    // the two it needs.
    std::vector<std::string_view> tokens;
    size_t pos = 0;
    size_t start = std::string_view::npos;
    while (pos < line.size()) {
        // decode_utf8 moves pos past the character, so the character's first byte is noted
        // beforehand. In "GET /x" the space is at 3 and the first token is bytes 0 to 2.
        const size_t at = pos;
        const char32_t cp = platform::decode_utf8(line, pos);
        if (platform::is_white_space(cp)) {
            if (start != std::string_view::npos) tokens.push_back(line.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    // A token that reaches the end of the line has no white space after it to close it.
    if (start != std::string_view::npos) tokens.push_back(line.substr(start));
    return tokens;
}

}  // namespace

// "/v1/models?limit=5" gives "/v1/models". The result is a view into target, so it must not
// outlive the request or a change to target.
std::string_view HttpRequest::route_path() const {
    std::string_view t = target;
    const size_t q = t.find('?');
    return q == std::string_view::npos ? t : t.substr(0, q);
}

DeadlineReceiver::~DeadlineReceiver() {
    // A socket whose time-out is not shortened at this point is left alone.
    if (narrowed_) (void)conn_.socket().set_receive_timeout(socket_timeout_);
}

std::expected<size_t, platform::OsError> DeadlineReceiver::receive(char* buffer, size_t capacity) {
    if (deadline_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than 1 ms left counts as none. Passing 0 to the socket
        // would mean no time-out, and the receive could outlast the deadline.
        if (left.count() <= 0) {
            timed_out_ = true;
            return std::unexpected(platform::OsError{EAGAIN, "recv"});
        }
        // A prompt client is covered by the socket's own time-out; only the last stretch
        // before the deadline needs a shorter one.
        if (socket_timeout_.count() == 0 || left + std::chrono::milliseconds(1) < socket_timeout_) {
            (void)conn_.socket().set_receive_timeout(left);
            // With a socket time-out of 30000 ms and 2000 ms left, this receive waits about 2000
            // ms at most. With no socket time-out, a deadline narrows each receive, since nothing
            // else would end the wait.
            narrowed_ = true;
        } else if (narrowed_) {
            (void)conn_.socket().set_receive_timeout(socket_timeout_);
            // Reached when the deadline was moved further away after an earlier receive had been
            // shortened.
            narrowed_ = false;
        }
    }
    auto got = conn_.receive(buffer, capacity);
    // The flag is never cleared, so timed_out() also reports a time-out from an earlier receive.
    if (!got && platform::is_timeout_error(got.error())) timed_out_ = true;
    return got;
}

std::expected<RawHead, RuntimeError> read_head(DeadlineReceiver& receiver) {
    std::string buffer;
    char chunk[4096];
    size_t searched = 0;  // "\r\n\r\n" cannot start before this offset
    while (true) {
        if (buffer.size() >= 4) {
            // The terminator may be split between two receives. If the first 100 bytes end in
            // "\r\n\r", the next search starts at 97 and finds it there; starting at 100 would
            // miss it.
            const size_t from = searched >= 3 ? searched - 3 : 0;
            const size_t end = buffer.find("\r\n\r\n", from);
            if (end != std::string::npos) {
                RawHead raw;
                // Copied first, because the resize below cuts these bytes off the buffer.
                raw.leftover = buffer.substr(end + 4);
                buffer.resize(end);
                raw.head = std::move(buffer);
                return raw;
            }
            searched = buffer.size();
            // Tested only after the search fails, so a head whose end is already in the buffer is
            // accepted even if the buffer is over the limit.
            if (buffer.size() > kMaxHeadBytes) return std::unexpected(bad("HTTP headers exceed 64 KiB limit"));
        }
        auto got = receiver.receive(chunk, sizeof chunk);
        if (!got) {
            // A dropped connection is reported like an orderly end (0 bytes below): either way the
            // client left before its head was complete.
            if (platform::is_connection_closed_error(got.error()))
                return std::unexpected(bad("connection closed before headers"));
            return std::unexpected(RuntimeError::io(got.error()));
        }
        if (*got == 0) return std::unexpected(bad("connection closed before headers"));
        buffer.append(chunk, *got);
    }
}

std::optional<uint64_t> parse_content_length(std::string_view value) {
    // "+12" gives 12, while "+" alone and "++1" give none.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying. With n = 1844674407370955161, a next digit of 5
        // gives exactly UINT64_MAX and passes, but 6 is refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::expected<HttpRequest, RuntimeError> parse_head(std::string_view head) {
    if (!platform::is_valid_utf8(head)) return std::unexpected(bad("non-UTF8 HTTP headers"));
    HttpRequest request;
    size_t line_start = 0;
    bool first = true;
    // The <= lets an empty head run once, so it fails with "missing HTTP method" instead of
    // returning an empty request.
    while (line_start <= head.size()) {
        size_t line_end = head.find("\r\n", line_start);
        if (line_end == std::string_view::npos) line_end = head.size();
        const std::string_view line = head.substr(line_start, line_end - line_start);
        line_start = line_end + 2;
        if (first) {
            first = false;
            // Tokens after the second, such as the HTTP version, are ignored.
            const auto tokens = split_white_space(line);
            if (tokens.empty()) return std::unexpected(bad("missing HTTP method"));
            if (tokens.size() < 2) return std::unexpected(bad("missing HTTP path"));
            request.method = tokens[0];
            request.target = tokens[1];
        } else {
            const size_t colon = line.find(':');
            // A line without a colon is skipped, not refused.
            if (colon != std::string_view::npos) {
                const std::string_view name = platform::trim_white_space(line.substr(0, colon));
                const std::string_view value = platform::trim_white_space(line.substr(colon + 1));
                if (platform::ascii_equals_ignore_case(name, "content-length")) {
                    auto n = parse_content_length(value);
                    if (!n) return std::unexpected(bad("invalid Content-Length header"));
                    request.content_length = *n;
                } else if (platform::ascii_equals_ignore_case(name, "x-api-key")) {
                    // Fills only an empty slot, while a bearer token below overwrites it, so
                    // Authorization wins whichever header comes first. Among several x-api-key
                    // headers the first non-empty one counts.
                    if (!value.empty() && !request.presented_key) request.presented_key = std::string(value);
                } else if (platform::ascii_equals_ignore_case(name, "authorization")) {
                    // The header value is already trimmed; "Bearer " must still lead it.
                    const std::string_view raw = line.substr(colon + 1);
                    const std::string_view v = platform::trim_white_space(raw);
                    if (v.size() >= 7 && (v.starts_with("Bearer ") || v.starts_with("bearer "))) {
                        const std::string_view token = platform::trim_white_space(v.substr(7));
                        if (!token.empty()) request.presented_key = std::string(token);
                    }
                } else if (platform::ascii_equals_ignore_case(name, "host")) {
                    // Two Host headers could each satisfy a different check; HTTP/1.1 refuses them.
                    if (request.host) return std::unexpected(bad("duplicate Host header"));
                    request.host = std::string(value);
                } else if (platform::ascii_equals_ignore_case(name, "origin")) {
                    // Like Host: a second Origin could pass the check while the first is the page's.
                    if (request.origin) return std::unexpected(bad("duplicate Origin header"));
                    request.origin = std::string(value);
                }
            }
        }
        // The last line has no "\r\n" of its own, because read_head cuts the head off before the
        // blank line.
        if (line_end == head.size()) break;
    }
    return request;
}

std::expected<void, RuntimeError> read_body(DeadlineReceiver& receiver, HttpRequest& request, std::string_view leftover) {
    // Tested before the reserve, so a declared length cannot ask for more than 24 MiB of memory.
    if (request.content_length > kMaxBodyBytes) return std::unexpected(bad("request body exceeds 24 MiB limit"));
    const size_t length = static_cast<size_t>(request.content_length);
    std::string body;
    body.reserve(length);
    body.append(leftover.substr(0, std::min(leftover.size(), length)));
    char chunk[4096];
    while (body.size() < length) {
        // Never asks for more than the body still lacks. With a length of 5000 and 1000 leftover
        // bytes, the first receive takes at most 4000.
        const size_t want = std::min(sizeof chunk, length - body.size());
        auto got = receiver.receive(chunk, want);
        if (!got) return std::unexpected(RuntimeError::io(got.error()));
        if (*got == 0) return std::unexpected(bad("unexpected EOF while reading body"));
        body.append(chunk, *got);
    }
    // Checked on the whole body, since a multi-byte character may be split between two receives.
    if (!platform::is_valid_utf8(body)) return std::unexpected(bad("request body is not valid UTF-8"));
    request.body = std::move(body);
    return {};
}

}  // namespace halvoren
