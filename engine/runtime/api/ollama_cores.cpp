// Ollama-style chat and generate.
#include <fmt/format.h>

#include "engine/runtime/api/compatible_generations.h"
#include "engine/runtime/api/stream_sinks.h"
#include "engine/runtime/hub/rfc3339_time.h"
#include "engine/runtime/json/json_value.h"

namespace halvoren {
namespace {

// The counts and durations that close every final line and whole reply.
std::string done_fields(std::string_view reason, const GenerationResult& r) {
    // Yields the tail of an object: the closing brace is included, but the opening one comes from
    // the caller's prefix. Durations are in nanoseconds, and the total is prefill plus decode.
    return fmt::format(
        "\"done\":true,\"done_reason\":{},\"total_duration\":{},\"prompt_eval_count\":{},\"prompt_eval_duration\":{},"
        "\"eval_count\":{},\"eval_duration\":{}}}",
        json_quote(reason), total_nanos(r), r.prompt_tokens, r.prefill_time.as_nanos(), r.generated_tokens,
        r.decode_time.as_nanos());
}

std::string message_json(const ParsedToolOutput& parsed) {
    // Without calls the tool_calls key is left out altogether rather than sent as an empty array.
    if (parsed.calls.empty()) return fmt::format("{{\"role\":\"assistant\",\"content\":{}}}", json_quote(parsed.content));
    return fmt::format("{{\"role\":\"assistant\",\"content\":{},\"tool_calls\":[{}]}}", json_quote(parsed.content),
                       render_ollama_tool_calls(parsed.calls));
}

}  // namespace

// Answers in one of three ways: one JSON body, a stream of text lines, or, when tools are
// declared, a stream whose text arrives in a single line after the generation has ended. Both
// streams close with an empty message that carries the done fields.
CoreOutcome ollama_chat(const ApiModel& model, ReplyChannel& channel, const ChatRequest& request) {
    if (request.has_images && !model.has_vision) {
        return std::unexpected(RuntimeError::http(std::string(kOllamaChatNoVisionText)));
    }
    // Model name and time are quoted once and reused, so the lines of one reply share a single
    // created_at, the start of the request and not the time of each piece.
    OllamaChunkContext ctx{json_quote(model.name),
                           json_quote(request.created_at.empty() ? utc_now_rfc3339() : request.created_at), &channel};
    const std::string prefix = fmt::format("{{\"model\":{},\"created_at\":{},", ctx.quoted_model, ctx.quoted_created_at);
    // Passed where the text is collected, so that a generation nobody waits for any more can still
    // be stopped between pieces.
    const PieceSink watch = watch_client(channel);

    if (!request.stream) {
        // Nothing has been written yet at this point, so an unreadable image can surface as the
        // generation's own error; that is why check_images is called just for streams.
        auto result = model.chat(request.messages, request.options, &watch);
        if (!result) return std::unexpected(std::move(result.error()));
        const ParsedToolOutput parsed = parse_tool_calls(result->text, request.tools, kOpenAiToolCallPrefix);
        return channel.write_json_ok(prefix + "\"message\":" + message_json(parsed) + "," +
                                     done_fields(openai_finish_reason(result->finish_reason), *result));
    }

    if (request.has_images) {
        if (auto readable = check_images(request.messages); !readable) return readable;
    }
    if (auto head = channel.start_stream(StreamFormat::JsonLines); !head) return head;
    GenerationOutcome result;
    std::string_view reason;
    // A call can be recognised only in the complete text, so the answer is collected first and
    // then sent as one line with done false.
    if (!request.tools.empty()) {
        result = model.chat(request.messages, request.options, &watch);
        if (!result) return std::unexpected(std::move(result.error()));
        const ParsedToolOutput parsed = parse_tool_calls(result->text, request.tools, kOpenAiToolCallPrefix);
        (void)channel.write(prefix + "\"message\":" + message_json(parsed) + ",\"done\":false}\n");
        // A found call reports "stop" whatever ended the generation: at MaxTokens, an answer with
        // a call gives "stop" and one without gives "length".
        reason = parsed.calls.empty() ? openai_finish_reason(result->finish_reason) : std::string_view("stop");
    } else {
        // Returns whether the write went through; false ends the generation, which then still
        // comes back as a result and not as an error.
        const PieceSink sink = [&ctx](std::string_view piece) { return write_ollama_chat_chunk(ctx, piece); };
        result = model.chat(request.messages, request.options, &sink);
        if (!result) return std::unexpected(std::move(result.error()));
        reason = openai_finish_reason(result->finish_reason);
    }
    (void)channel.write(prefix + "\"message\":{\"role\":\"assistant\",\"content\":\"\"}," + done_fields(reason, *result) +
                        "\n");
    // Reached even when the closing write failed: a client that has left does not turn a finished
    // generation into an error.
    return {};
}

// Serves a bare prompt through either generation, the chat one or the raw one, and puts the text
// under "response" instead of a message object.
CoreOutcome ollama_generate(const ApiModel& model, ReplyChannel& channel, const OllamaGenerateRequest& request) {
    OllamaChunkContext ctx{json_quote(model.name),
                           json_quote(request.created_at.empty() ? utc_now_rfc3339() : request.created_at), &channel};
    // The raw flag outranks the rest: with raw set, a system text or images do not bring in the
    // chat template, and the prompt goes to the model as it stands. Without it, either of the two
    // is enough to choose chat.
    const bool chat_road = !request.raw && (request.system.has_value() || !request.images.empty());
    std::vector<ChatMessage> messages;
    if (chat_road) {
        // Refused before the head, so a streamed request gets a plain 400 and no stream.
        if (!request.images.empty() && !model.has_vision) {
            return std::unexpected(RuntimeError::http(std::string(kSessionNoVisionText)));
        }
        // The system message has to come before the user's, since the template renders them in
        // list order.
        if (request.system) messages.push_back(ChatMessage{ChatRole::System, *request.system, {}});
        messages.push_back(ChatMessage{ChatRole::User, request.prompt, request.images});
    }
    // Captures by reference, so the messages must be complete before the first call. Both forms
    // below share it, which keeps the choice between chat and raw in one place.
    auto generate = [&](const PieceSink* sink) {
        return chat_road ? model.chat(messages, request.options, sink) : model.raw(request.prompt, request.options, sink);
    };
    const std::string prefix = fmt::format("{{\"model\":{},\"created_at\":{},", ctx.quoted_model, ctx.quoted_created_at);
    const PieceSink watch = watch_client(channel);

    if (!request.stream) {
        auto result = generate(&watch);
        if (!result) return std::unexpected(std::move(result.error()));
        return channel.write_json_ok(prefix + "\"response\":" + json_quote(result->text) + "," +
                                     done_fields(openai_finish_reason(result->finish_reason), *result));
    }
    // On the raw path the messages are empty, so this passes at once.
    if (auto readable = check_images(messages); !readable) return readable;
    if (auto head = channel.start_stream(StreamFormat::JsonLines); !head) return head;
    const PieceSink sink = [&ctx](std::string_view piece) { return write_ollama_generate_chunk(ctx, piece); };
    // From here the head is out, so an error is returned without a closing line and the stream
    // ends with no done field set to true.
    auto result = generate(&sink);
    if (!result) return std::unexpected(std::move(result.error()));
    (void)channel.write(prefix + "\"response\":\"\"," + done_fields(openai_finish_reason(result->finish_reason), *result) +
                        "\n");
    return {};
}

}  // namespace halvoren
