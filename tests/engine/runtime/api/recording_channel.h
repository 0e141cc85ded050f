// Test doubles for the generation cores: a channel that records every byte (and can fail
// from a chosen write on, as a closed client does) and a scripted model whose generations
// hand fixed pieces to the sink.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/runtime/api/api_model.h"
#include "engine/runtime/api/reply_channel.h"

namespace halvoren::testing {

class RecordingChannel final : public ReplyChannel {
public:
    std::expected<void, RuntimeError> start_stream(StreamFormat format) override {
        return put(format == StreamFormat::ServerSentEvents ? kEventStreamHead : kJsonLinesHead);
    }
    std::expected<void, RuntimeError> write(std::string_view bytes) override { return put(bytes); }
    std::expected<void, RuntimeError> write_json_ok(std::string_view body) override {
        return put(json_reply_bytes(200, "OK", body));
    }

    std::string bytes;
    std::vector<std::string> writes;
    size_t fail_from = SIZE_MAX;  // writes from this index on fail

private:
    std::expected<void, RuntimeError> put(std::string_view b) {
        if (writes.size() >= fail_from) {
            writes.emplace_back();
            return std::unexpected(RuntimeError(platform::OsError{32, "send"}));
        }
        writes.emplace_back(b);
        bytes += b;
        return {};
    }
};

// Generations that hand `pieces` to the sink in order and answer with `result` (its text
// is the pieces joined); a sink that refuses ends it with SinkRefused. With `fail_after`
// the generation fails after that many pieces.
struct ScriptedGeneration {
    std::vector<std::string> pieces;
    GenerationResult result;
    std::optional<size_t> fail_after;
    int calls = 0;
    std::vector<std::vector<ChatMessage>> seen_messages;
    std::vector<std::string> seen_prompts;

    GenerationOutcome run(const PieceSink* sink) {
        ++calls;
        GenerationResult r = result;
        r.text.clear();
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (fail_after && i == *fail_after) return std::unexpected(RuntimeError::compute("forward failed"));
            r.text += pieces[i];
            if (sink != nullptr && !(*sink)(pieces[i])) {
                r.finish_reason = FinishReason::SinkRefused;
                return r;
            }
        }
        if (fail_after && *fail_after >= pieces.size()) return std::unexpected(RuntimeError::compute("forward failed"));
        return r;
    }

    ApiModel model(std::string name = "tiny \"model\"", bool vision = false) {
        ApiModel m;
        m.name = std::move(name);
        m.has_vision = vision;
        m.chat = [this](std::span<const ChatMessage> messages, const GenerationOptions&, const PieceSink* sink) {
            seen_messages.emplace_back(messages.begin(), messages.end());
            return run(sink);
        };
        m.raw = [this](std::string_view prompt, const GenerationOptions&, const PieceSink* sink) {
            seen_prompts.emplace_back(prompt);
            return run(sink);
        };
        // What a generation reports, as a real runtime counts a prompt that fits its context.
        m.count_prompt_tokens = [this](std::span<const ChatMessage>) { return result.prompt_tokens; };
        return m;
    }
};

}  // namespace halvoren::testing
