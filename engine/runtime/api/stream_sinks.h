// The streaming token sinks: one text piece becomes one frame of the endpoint's wire form,
// written whole at once. A sink answers true when the frame went out and false on any
// failure, which ends the generation (SinkRefused); the failure itself is dropped.
//
// Each context holds texts already quoted with json_quote (once per request); the piece is
// quoted on every call. A context borrows the channel for one generation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/runtime/api/api_model.h"
#include "engine/runtime/api/reply_channel.h"

namespace halvoren {

// OpenAI chat and completion chunks.
struct OpenAiChunkContext {
    std::string quoted_id;
    uint64_t created = 0;
    std::string quoted_model;
    ReplyChannel* channel = nullptr;
    uint32_t choice = 0;  // the "index" of the choice being streamed
};

// Ollama chat and generate lines.
struct OllamaChunkContext {
    std::string quoted_model;
    std::string quoted_created_at;
    ReplyChannel* channel = nullptr;
};

[[nodiscard]] bool write_openai_completion_chunk(const OpenAiChunkContext& ctx, std::string_view piece);
[[nodiscard]] bool write_openai_chat_chunk(const OpenAiChunkContext& ctx, std::string_view piece);
[[nodiscard]] bool write_ollama_chat_chunk(const OllamaChunkContext& ctx, std::string_view piece);
[[nodiscard]] bool write_ollama_generate_chunk(const OllamaChunkContext& ctx, std::string_view piece);
[[nodiscard]] bool write_anthropic_text_delta(ReplyChannel& channel, std::string_view piece);

// The sink of a reply written after the generation (a whole reply, or a stream whose tool
// calls are parsed first): it writes nothing and stops the generation once the client has
// hung up, so an answer nobody waits for does not keep the model busy.
[[nodiscard]] PieceSink watch_client(ReplyChannel& channel);

// The frame texts the writers send.
[[nodiscard]] std::string openai_chat_chunk_frame(const OpenAiChunkContext& ctx, std::string_view piece);
[[nodiscard]] std::string anthropic_text_delta_frame(uint64_t index, std::string_view piece);

}  // namespace halvoren
