/*
 * Builds the bytes of JSON replies and of streamed frames, one frame per generated piece. Each
 * writer quotes the piece as a JSON string, formats the whole frame and passes it through send,
 * whose result tells the caller whether to go on. Nothing is kept between calls, and no stream
 * head is written here, so start_stream has to come before the first frame.
 */
#include "engine/runtime/api/stream_sinks.h"

#include <fmt/format.h>

#include "engine/runtime/json/json_value.h"

namespace halvoren {

// Content-Length is the byte count of the body, not its characters: a body of "é" in UTF-8 gives
// 2. An empty body gives 0 and the text ends at the blank line.
std::string json_reply_bytes(int code, std::string_view reason, std::string_view body) {
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        code, reason, body.size(), body);
}

namespace {

// A null channel counts as a failed write, so a context whose channel was never set reports false
// on its first piece.
bool send(ReplyChannel* channel, const std::string& frame) { return channel != nullptr && channel->write(frame).has_value(); }

}  // namespace

// The id and model go in as they are because they already carry their quotes; quoting them again
// would put escaped quotes into the value. Doubled braces are fmt's escape for one brace, and the
// closing blank line ends the event.
std::string openai_chat_chunk_frame(const OpenAiChunkContext& ctx, std::string_view piece) {
    return fmt::format(
        "data: {{\"id\":{},\"object\":\"chat.completion.chunk\",\"created\":{},\"model\":{},"
        "\"choices\":[{{\"index\":{},\"delta\":{{\"content\":{}}},\"finish_reason\":null}}]}}\n\n",
        ctx.quoted_id, ctx.created, ctx.quoted_model, ctx.choice, json_quote(piece));
}

std::string anthropic_text_delta_frame(uint64_t index, std::string_view piece) {
    return fmt::format(
        "event: content_block_delta\ndata: {{\"type\":\"content_block_delta\",\"index\":{},"
        "\"delta\":{{\"type\":\"text_delta\",\"text\":{}}}}}\n\n",
        index, json_quote(piece));
}

bool write_openai_completion_chunk(const OpenAiChunkContext& ctx, std::string_view piece) {
    return send(ctx.channel,
                fmt::format("data: {{\"id\":{},\"object\":\"text_completion\",\"created\":{},\"model\":{},"
                            "\"choices\":[{{\"text\":{},\"index\":{},\"finish_reason\":null}}]}}\n\n",
                            ctx.quoted_id, ctx.created, ctx.quoted_model, json_quote(piece), ctx.choice));
}

bool write_openai_chat_chunk(const OpenAiChunkContext& ctx, std::string_view piece) {
    return send(ctx.channel, openai_chat_chunk_frame(ctx, piece));
}

// The newline at the end is the only raw one in the frame, since a line break inside the piece is
// escaped by the quoting. That keeps one frame on one line.
bool write_ollama_chat_chunk(const OllamaChunkContext& ctx, std::string_view piece) {
    return send(ctx.channel,
                fmt::format("{{\"model\":{},\"created_at\":{},\"message\":{{\"role\":\"assistant\",\"content\":{}}},"
                            "\"done\":false}}\n",
                            ctx.quoted_model, ctx.quoted_created_at, json_quote(piece)));
}

bool write_ollama_generate_chunk(const OllamaChunkContext& ctx, std::string_view piece) {
    return send(ctx.channel, fmt::format("{{\"model\":{},\"created_at\":{},\"response\":{},\"done\":false}}\n",
                                         ctx.quoted_model, ctx.quoted_created_at, json_quote(piece)));
}

// Every piece goes to content block 0, so the text block of the stream has to be the one opened
// with that index.
bool write_anthropic_text_delta(ReplyChannel& channel, std::string_view piece) {
    return send(&channel, anthropic_text_delta_frame(0, piece));
}

// The returned function holds the channel by reference, so the channel must outlive it.
PieceSink watch_client(ReplyChannel& channel) {
    return [&channel](std::string_view) { return !channel.client_gone(); };
}

}  // namespace halvoren
