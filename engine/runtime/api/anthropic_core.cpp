// Anthropic-style messages.
#include <fmt/format.h>

#include "engine/runtime/api/compatible_generations.h"
#include "engine/runtime/api/stream_sinks.h"
#include "engine/runtime/json/json_value.h"

namespace halvoren {
namespace {

// One server-sent event: an event line, a data line and the blank line that ends it. The index is
// the block's position in the message content, and the start, deltas and stop of one block have to
// carry the same index. Doubled braces are fmt escapes for literal ones.
std::string text_block_start(size_t index) {
    return fmt::format(
        "event: content_block_start\ndata: {{\"type\":\"content_block_start\",\"index\":{},"
        "\"content_block\":{{\"type\":\"text\",\"text\":\"\"}}}}\n\n",
        index);
}

std::string block_stop(size_t index) {
    return fmt::format("event: content_block_stop\ndata: {{\"type\":\"content_block_stop\",\"index\":{}}}\n\n", index);
}

// The stop string that ended the answer, or null.
std::string stop_sequence_json(const GenerationResult& result, std::string_view reason) {
    // Decides by the reason that is sent, not by the result alone: a reply that ends in tool_use
    // reports null here even if result.stop_sequence is filled.
    return reason == "stop_sequence" ? json_quote(result.stop_sequence) : std::string("null");
}

// Holds two events, message_delta and message_stop, so one write ends the message. The output
// token count travels here because message_start went out before anything was generated.
// stop_sequence_json already returns finished JSON and must not be quoted again.
std::string message_end(std::string_view reason, const GenerationResult& result) {
    return fmt::format(
        "event: message_delta\ndata: {{\"type\":\"message_delta\",\"delta\":{{\"stop_reason\":{},"
        "\"stop_sequence\":{}}},\"usage\":{{\"output_tokens\":{}}}}}\n\nevent: message_stop\ndata: "
        "{{\"type\":\"message_stop\"}}\n\n",
        json_quote(reason), stop_sequence_json(result, reason), result.generated_tokens);
}

}  // namespace

// Answers in one of three ways: a single JSON body without streaming, text pieces forwarded as
// they arrive when streaming without tools, or, when streaming with tools, a full generation that
// is parsed first and then sent block by block.
CoreOutcome anthropic_messages(const ApiModel& model, ReplyChannel& channel, const ChatRequest& request) {
    if (request.has_images && !model.has_vision) {
        return std::unexpected(RuntimeError::http(std::string(kAnthropicNoVisionText)));
    }
    const std::string quoted_id = json_quote(request.id);
    const std::string quoted_model = json_quote(model.name);
    const PieceSink watch = watch_client(channel);

    if (!request.stream) {
        auto result = model.chat(request.messages, request.options, &watch);
        if (!result) return std::unexpected(std::move(result.error()));
        const ParsedToolOutput parsed = parse_tool_calls(result->text, request.tools, kAnthropicToolCallPrefix);
        std::string blocks;
        // An empty text block is written only when there are no calls, so the content array always
        // has an entry: empty text without calls gives one text block, empty text with two calls
        // gives just the two tool_use blocks.
        if (!parsed.content.empty() || parsed.calls.empty()) {
            blocks += fmt::format("{{\"type\":\"text\",\"text\":{}}}", json_quote(parsed.content));
        }
        for (const ToolCall& call : parsed.calls) {
            // Tests blocks and not the call's position, because the text block before the first
            // call may be absent.
            if (!blocks.empty()) blocks += ',';
            // The arguments are inserted unquoted as the value of input, so they must already be
            // valid JSON text.
            blocks += fmt::format("{{\"type\":\"tool_use\",\"id\":{},\"name\":{},\"input\":{}}}", json_quote(call.id),
                                  json_quote(call.name), call.arguments);
        }
        // Any parsed call overrides the finish reason of the generation.
        const std::string_view reason =
            parsed.calls.empty() ? anthropic_stop_reason(result->finish_reason) : std::string_view("tool_use");
        return channel.write_json_ok(fmt::format(
            "{{\"id\":{},\"type\":\"message\",\"role\":\"assistant\",\"model\":{},\"content\":[{}],\"stop_reason\":{},"
            "\"stop_sequence\":{},\"usage\":{{\"input_tokens\":{},\"output_tokens\":{}}}}}",
            quoted_id, quoted_model, blocks, json_quote(reason), stop_sequence_json(*result, reason),
            result->prompt_tokens, result->generated_tokens));
    }

    // Clients take the input count of the whole stream from message_start, so it is counted
    // before the first token, as the reply without a stream reports it.
    const uint64_t input_tokens = model.count_prompt_tokens ? model.count_prompt_tokens(request.messages) : 0;
    // Done before the stream starts, so that an unreadable image is returned as an error with no
    // event sent.
    if (request.has_images) {
        if (auto readable = check_images(request.messages); !readable) return readable;
    }
    if (auto head = channel.start_stream(StreamFormat::ServerSentEvents); !head) return head;
    // input_tokens is 0 when the model supplies no count_prompt_tokens. output_tokens is a
    // placeholder until message_end sends the final count.
    auto start = channel.write(fmt::format(
        "event: message_start\ndata: {{\"type\":\"message_start\",\"message\":{{\"id\":{},\"type\":\"message\","
        "\"role\":\"assistant\",\"content\":[],\"model\":{},\"stop_reason\":null,\"stop_sequence\":null,"
        "\"usage\":{{\"input_tokens\":{},\"output_tokens\":0}}}}}}\n\n",
        quoted_id, quoted_model, input_tokens));
    if (!start) return start;

    // Without tools the text needs no parsing, so it is forwarded piece by piece. The sink passes
    // no index, so this path keeps to a single block, opened as 0 before chat runs and closed as 0
    // after it.
    if (request.tools.empty()) {
        if (auto w = channel.write(text_block_start(0)); !w) return w;
        const PieceSink sink = [&channel](std::string_view piece) { return write_anthropic_text_delta(channel, piece); };
        auto result = model.chat(request.messages, request.options, &sink);
        if (!result) return std::unexpected(std::move(result.error()));
        (void)channel.write(block_stop(0));
        (void)channel.write(message_end(anthropic_stop_reason(result->finish_reason), *result));
        // The results of the two closing writes are dropped, so a client that leaves after the
        // last piece still counts as success.
        return {};
    }

    // parse_tool_calls works on the complete text, so content blocks can go out only after chat
    // has returned.
    auto result = model.chat(request.messages, request.options, &watch);
    if (!result) return std::unexpected(std::move(result.error()));
    const ParsedToolOutput parsed = parse_tool_calls(result->text, request.tools, kAnthropicToolCallPrefix);
    // Counts only blocks that are sent: text with two calls uses 0, 1 and 2, while calls without
    // text start at 0.
    size_t index = 0;
    if (!parsed.content.empty() || parsed.calls.empty()) {
        for (const std::string& event :
             {text_block_start(index), anthropic_text_delta_frame(index, parsed.content), block_stop(index)}) {
            if (auto w = channel.write(event); !w) return w;
        }
        ++index;
    }
    for (const ToolCall& call : parsed.calls) {
        // The block opens with an empty input, and the arguments follow in one delta as a JSON
        // string: {"a":1} is sent as "{\"a\":1}", unlike the reply without a stream, which embeds
        // the object itself.
        const std::string events[] = {
            fmt::format("event: content_block_start\ndata: {{\"type\":\"content_block_start\",\"index\":{},"
                        "\"content_block\":{{\"type\":\"tool_use\",\"id\":{},\"name\":{},\"input\":{{}}}}}}\n\n",
                        index, json_quote(call.id), json_quote(call.name)),
            fmt::format("event: content_block_delta\ndata: {{\"type\":\"content_block_delta\",\"index\":{},"
                        "\"delta\":{{\"type\":\"input_json_delta\",\"partial_json\":{}}}}}\n\n",
                        index, json_quote(call.arguments)),
            block_stop(index)};
        for (const std::string& event : events) {
            // A failed write ends the reply at once, leaving out the remaining blocks and
            // message_end.
            if (auto w = channel.write(event); !w) return w;
        }
        ++index;
    }
    const std::string_view reason =
        parsed.calls.empty() ? anthropic_stop_reason(result->finish_reason) : std::string_view("tool_use");
    (void)channel.write(message_end(reason, *result));
    return {};
}

}  // namespace halvoren
