// ReplyChannel: what the generation cores need of the client connection. The gateway's
// connection implements it; tests record into a string.
//
// A streamed reply starts with its head (start_stream), then frames written whole with
// write; a whole reply is one JSON body sent with status 200. Every write either puts all
// its bytes out or fails with the I/O error; once a stream head is out, the gateway answers
// a failure with one error frame in the stream's own format, never a second reply.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/runtime/error/runtime_error.h"
#include "engine/runtime/gateway/http_reply.h"

namespace halvoren {

enum class StreamFormat : uint8_t {
    ServerSentEvents,  // OpenAI and Anthropic
    JsonLines,         // Ollama
};

// The stream heads are the gateway's kEventStreamHead (128 bytes) and kJsonLinesHead (131).
class ReplyChannel {
public:
    virtual ~ReplyChannel() = default;
    // The stream head of the format.
    [[nodiscard]] virtual std::expected<void, RuntimeError> start_stream(StreamFormat format) = 0;
    // Bytes after the head, all of them or an error.
    [[nodiscard]] virtual std::expected<void, RuntimeError> write(std::string_view bytes) = 0;
    // A whole 200 "OK" reply with a JSON body.
    [[nodiscard]] virtual std::expected<void, RuntimeError> write_json_ok(std::string_view body) = 0;
    // Whether the client hung up; cheap enough to ask between two tokens.
    [[nodiscard]] virtual bool client_gone() { return false; }
};

// The bytes of a whole JSON reply as the gateway writes it.
[[nodiscard]] std::string json_reply_bytes(int code, std::string_view reason, std::string_view body);

}  // namespace halvoren
