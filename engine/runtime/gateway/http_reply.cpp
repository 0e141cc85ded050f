/*
 * Builds whole HTTP replies and the JSON error bodies of the three API families. The writers
 * compose a head whose Content-Length is the body's size in bytes and send it through the
 * connection, which drops the body for a HEAD request. The body builders only return text, so a
 * caller pairs one with a status and hands both to `write_json_response`.
 */
#include "engine/runtime/gateway/http_reply.h"

#include <fmt/format.h>

#include "engine/runtime/json/json_value.h"

namespace halvoren {

std::expected<void, RuntimeError> write_json_response(HttpConnection& conn, uint16_t status, std::string_view reason,
                                                      std::string_view body) {
    std::string reply = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: "
        "{}\r\nConnection: close\r\n\r\n",
        status, reason, body.size());
    reply.append(body);
    // Head and body leave in one write, so a failure is reported once for the whole reply.
    return conn.write(reply);
}

std::expected<void, RuntimeError> write_metrics_response(HttpConnection& conn, std::string_view text) {
    const std::string head = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nCache-Control: no-cache\r\nAccess-Control-Allow-Origin: "
        "*\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        200, "OK", "text/plain; version=0.0.4; charset=utf-8", text.size());
    // The text is sent by a second write instead of being copied behind the head. If the head
    // fails, its error is returned and the text is not tried.
    if (auto w = conn.write(head); !w) return w;
    return conn.write(text);
}

namespace {

std::string index_head() {
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-cache\r\n"
        "Content-Security-Policy: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        200, "OK", index_content_security_policy(), index_html().size());
}

}  // namespace

std::expected<void, RuntimeError> serve_index_html(HttpConnection& conn) {
    if (auto w = conn.write(index_head()); !w) return w;
    return conn.write(index_html());
}

std::string invalid_request_body(std::string_view message) {
    // Doubled braces are fmt's escape for a literal brace. The message slot has no quotes around
    // it because `json_quote` supplies the complete JSON string.
    return fmt::format("{{\"error\":{{\"message\":{},\"type\":\"invalid_request_error\"}}}}", json_quote(message));
}

std::string server_error_body(ApiFamily family, std::string_view message) {
    switch (family) {
        case ApiFamily::OpenAi:
            return fmt::format("{{\"error\":{{\"message\":{},\"type\":\"server_error\"}}}}", json_quote(message));
        case ApiFamily::Anthropic:
            return fmt::format("{{\"type\":\"error\",\"error\":{{\"type\":\"api_error\",\"message\":{}}}}}",
                               json_quote(message));
        // Ollama has a single error shape for both client and server faults, so it leaves the
        // switch here and in `bad_request_body` for the shared builder.
        case ApiFamily::Ollama: break;
    }
    return ollama_error_body(message);
}

std::string bad_request_body(ApiFamily family, std::string_view message) {
    switch (family) {
        case ApiFamily::OpenAi: return invalid_request_body(message);
        case ApiFamily::Anthropic:
            return fmt::format("{{\"type\":\"error\",\"error\":{{\"type\":\"invalid_request_error\",\"message\":{}}}}}",
                               json_quote(message));
        case ApiFamily::Ollama: break;
    }
    return ollama_error_body(message);
}

std::string ollama_error_body(std::string_view message) { return fmt::format("{{\"error\":{}}}", json_quote(message)); }

ErrorReply ErrorReply::from_error(const RuntimeError& error) {
    return ErrorReply{500, "Internal Server Error", error.message()};
}

}  // namespace halvoren
