// The gateway's reply writers and fixed replies. Every reply is HTTP/1.1 with
// "Connection: close", written straight to the connection from fixed templates; a JSON
// reply goes out in one write. A write error is handed back unchanged and nothing further
// is written. Any thread may use these on the connection it owns.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/runtime/error/runtime_error.h"
#include "engine/runtime/gateway/http_connection.h"

namespace halvoren {

inline constexpr std::string_view kPreflightReply =
    "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, POST, DELETE, "
    "HEAD, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type, Authorization, x-api-key, anthropic-version, "
    "anthropic-beta, HTTP-Referer, X-Title\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kEventStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nAccess-Control-Allow-Origin: "
    "*\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kJsonLinesHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nCache-Control: no-cache\r\nAccess-Control-Allow-Origin: "
    "*\r\nConnection: close\r\n\r\n";

inline constexpr std::string_view kHealthBody = "{\"status\":\"ok\",\"engine\":\"halvoren\"}";
inline constexpr std::string_view kVersionBody = "{\"version\":\"0.1.0-halvoren\"}";
inline constexpr std::string_view kNotFoundBody =
    "{\"error\":{\"message\":\"endpoint not found\",\"type\":\"invalid_request_error\"}}";
inline constexpr std::string_view kAnthropicAuthBody =
    "{\"type\":\"error\",\"error\":{\"type\":\"authentication_error\",\"message\":\"invalid or missing API key "
    "(provide x-api-key or Authorization: Bearer)\"}}";
inline constexpr std::string_view kOpenAiAuthMessage =
    "invalid or missing API key (provide Authorization: Bearer or x-api-key)";
inline constexpr std::string_view kOpenAiAuthBody =
    "{\"error\":{\"message\":\"invalid or missing API key (provide Authorization: Bearer or "
    "x-api-key)\",\"type\":\"authentication_error\",\"code\":\"invalid_api_key\"}}";
inline constexpr std::string_view kServerBusyBody = "{\"error\":{\"message\":\"server busy\",\"type\":\"server_error\"}}";
inline constexpr std::string_view kHostNotAllowedBody =
    "{\"error\":{\"message\":\"host not allowed\",\"type\":\"forbidden\"}}";
inline constexpr std::string_view kOtherUserMessage =
    "connection from another user; set an API key to share this gateway";
inline constexpr std::string_view kOtherUserBody =
    "{\"error\":{\"message\":\"connection from another user; set an API key to share this gateway\","
    "\"type\":\"forbidden\"}}";
inline constexpr std::string_view kOriginNotAllowedBody =
    "{\"error\":{\"message\":\"origin not allowed\",\"type\":\"forbidden\"}}";
inline constexpr std::string_view kBodyTimeoutMessage = "request body not received in time";
inline constexpr std::string_view kBodyTimeoutBody =
    "{\"error\":{\"message\":\"request body not received in time\",\"type\":\"invalid_request_error\"}}";

// "HTTP/1.1 {code} {reason}" + JSON content type, CORS, Content-Length, close; one write.
[[nodiscard]] std::expected<void, RuntimeError> write_json_response(HttpConnection& conn, uint16_t status,
                                                                    std::string_view reason, std::string_view body);
// The Prometheus text reply: head, then (only when the head went out) the text.
[[nodiscard]] std::expected<void, RuntimeError> write_metrics_response(HttpConnection& conn, std::string_view text);
// The web page: head with the page's own length and its script policy, then the page. No CORS header.
[[nodiscard]] std::expected<void, RuntimeError> serve_index_html(HttpConnection& conn);

// The page GET "/" serves (constant data, generated from web/index.html at build time).
[[nodiscard]] std::string_view index_html();
// The Content-Security-Policy of the page: only its own inline script (by hash) runs.
[[nodiscard]] std::string_view index_content_security_policy();

// Error bodies; each takes the message unquoted and quotes it with json_quote.
[[nodiscard]] std::string invalid_request_body(std::string_view message);   // 400 of unreadable requests
[[nodiscard]] std::string server_error_body(ApiFamily family, std::string_view message);  // 500 per family
[[nodiscard]] std::string bad_request_body(ApiFamily family, std::string_view message);    // 400 per family
[[nodiscard]] std::string ollama_error_body(std::string_view message);  // {"error":"..."}

// A failed route's answer, handed back for the router to write.
struct ErrorReply {
    uint16_t status = 500;
    std::string_view reason = "Internal Server Error";
    std::string message;

    // 500 with the error's display text.
    [[nodiscard]] static ErrorReply from_error(const RuntimeError& error);
};

}  // namespace halvoren
