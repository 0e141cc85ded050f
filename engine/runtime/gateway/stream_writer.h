// StreamWriter: the streamed reply of one generation request, in its API family's format:
// server-sent events for OpenAI and Anthropic (the 128-byte head), JSON lines for Ollama
// (the 131-byte head). It writes the head once and records it on the connection.
//
// Once the head is out, a failure can no longer be a second HTTP reply: it becomes one
// error frame in the family's own form (write_stream_error_frame), after which the
// connection is closed. The frame is written at most once per connection:
//   OpenAI     data: {"error":{"message":M,"type":T}}\n\n
//   Anthropic  event: error\ndata: {"type":"error","error":{"type":T,"message":M}}\n\n
//   Ollama     {"error":M}\n
// T is "invalid_request_error" for request errors (kind Http, message without its prefix;
// Anthropic: the same type) and "server_error" ("api_error" for Anthropic) otherwise.
#pragma once

#include <expected>
#include <string_view>

#include "engine/runtime/error/runtime_error.h"
#include "engine/runtime/gateway/http_connection.h"

namespace halvoren {

class StreamWriter {
public:
    StreamWriter(HttpConnection& conn, ApiFamily family) : conn_(conn), family_(family) {}

    // Writes the family's stream head unless it was written already.
    [[nodiscard]] std::expected<void, RuntimeError> start();
    [[nodiscard]] bool started() const { return conn_.stream_family().has_value(); }
    [[nodiscard]] ApiFamily family() const { return family_; }

    // "data: {json}\n\n" (starting the stream first when needed).
    [[nodiscard]] std::expected<void, RuntimeError> data_event(std::string_view json);
    // "event: {name}\ndata: {json}\n\n".
    [[nodiscard]] std::expected<void, RuntimeError> named_event(std::string_view name, std::string_view json);
    // "{json}\n" (Ollama's lines).
    [[nodiscard]] std::expected<void, RuntimeError> json_line(std::string_view json);
    // Bytes as they stand, after the head.
    [[nodiscard]] std::expected<void, RuntimeError> raw(std::string_view bytes);

    // The one error frame; does nothing when no head was written or a frame went out already.
    [[nodiscard]] std::expected<void, RuntimeError> error_frame(const RuntimeError& error);

    [[nodiscard]] HttpConnection& connection() { return conn_; }

private:
    HttpConnection& conn_;
    ApiFamily family_;
};

// The error frame text of a family for an error (see above).
[[nodiscard]] std::string stream_error_frame(ApiFamily family, const RuntimeError& error);

// Writes the frame for the family the connection's stream was started with; nothing when
// no stream head was written or a frame went out already.
[[nodiscard]] std::expected<void, RuntimeError> write_stream_error_frame(HttpConnection& conn,
                                                                         const RuntimeError& error);

}  // namespace halvoren
