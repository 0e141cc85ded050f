/*
 * Frames the streamed reply of a generation request and writes it to an HttpConnection. The
 * methods that send payload call start() first, which writes the head once, and they return its
 * error without sending their own bytes. Both the started state and the error-frame mark live on
 * the connection, so write_stream_error_frame can end a stream without holding its StreamWriter.
 */
#include "engine/runtime/gateway/stream_writer.h"

#include <fmt/format.h>

#include "engine/runtime/gateway/http_reply.h"
#include "engine/runtime/json/json_value.h"

namespace halvoren {

std::expected<void, RuntimeError> StreamWriter::start() {
    if (started()) return {};
    auto w = conn_.write(family_ == ApiFamily::Ollama ? kJsonLinesHead : kEventStreamHead);
    // A failed head still counts as started: no second reply may follow it.
    conn_.mark_stream_started(family_);
    return w;
}

std::expected<void, RuntimeError> StreamWriter::data_event(std::string_view json) {
    if (auto s = start(); !s) return s;
    std::string frame;
    // The 8 extra bytes are the 6 of "data: " and the 2 newlines.
    frame.reserve(json.size() + 8);
    frame += "data: ";
    frame += json;
    frame += "\n\n";
    return conn_.write(frame);
}

std::expected<void, RuntimeError> StreamWriter::named_event(std::string_view name, std::string_view json) {
    if (auto s = start(); !s) return s;
    return conn_.write(fmt::format("event: {}\ndata: {}\n\n", name, json));
}

std::expected<void, RuntimeError> StreamWriter::json_line(std::string_view json) {
    if (auto s = start(); !s) return s;
    std::string line(json);
    line += '\n';
    return conn_.write(line);
}

std::expected<void, RuntimeError> StreamWriter::raw(std::string_view bytes) {
    if (auto s = start(); !s) return s;
    return conn_.write(bytes);
}

std::expected<void, RuntimeError> StreamWriter::error_frame(const RuntimeError& error) {
    return write_stream_error_frame(conn_, error);
}

std::string stream_error_frame(ApiFamily family, const RuntimeError& error) {
    const bool request_fault = error.kind() == RuntimeError::Kind::Http;
    const std::string message = request_fault ? error.text() : error.message();
    switch (family) {
        case ApiFamily::OpenAi:
            // json_quote supplies the quotes around the message, so the format has none there; the
            // type is a fixed word and gets them here.
            return fmt::format("data: {{\"error\":{{\"message\":{},\"type\":\"{}\"}}}}\n\n", json_quote(message),
                               request_fault ? "invalid_request_error" : "server_error");
        case ApiFamily::Anthropic:
            return fmt::format("event: error\ndata: {{\"type\":\"error\",\"error\":{{\"type\":\"{}\",\"message\":{}}}}}\n\n",
                               request_fault ? "invalid_request_error" : "api_error", json_quote(message));
        case ApiFamily::Ollama: break;
    }
    return ollama_error_body(message) + "\n";
}

std::expected<void, RuntimeError> write_stream_error_frame(HttpConnection& conn, const RuntimeError& error) {
    const auto family = conn.stream_family();
    // A broken connection counts as nothing left to do, so the caller gets success and not another
    // write error.
    if (!family || conn.error_frame_written() || conn.broken()) return {};
    // Marked before the write, so a failed attempt is not followed by a second frame.
    conn.mark_error_frame_written();
    return conn.write(stream_error_frame(*family, error));
}

}  // namespace halvoren
