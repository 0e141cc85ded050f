// OpenAI-style chat completions and text completions.
#include <fmt/format.h>

#include "engine/runtime/api/generation_cores.h"
#include "engine/runtime/api/stream_sinks.h"
#include "engine/runtime/json/json_value.h"

namespace halvoren {
namespace {

std::string usage_json(const GenerationResult& r) {
    return fmt::format("{{\"prompt_tokens\":{},\"completion_tokens\":{},\"total_tokens\":{}}}", r.prompt_tokens,
                       r.generated_tokens, r.prompt_tokens + r.generated_tokens);
}

std::string chat_chunk_prefix(const OpenAiChunkContext& ctx) {
    return fmt::format("data: {{\"id\":{},\"object\":\"chat.completion.chunk\",\"created\":{},\"model\":{},", ctx.quoted_id,
                       ctx.created, ctx.quoted_model);
}

}  // namespace

CoreOutcome openai_chat_completions(const ApiModel& model, ReplyChannel& channel, const ChatRequest& request) {
    if (request.has_images && !model.has_vision) return std::unexpected(RuntimeError::http(std::string(kOpenAiNoVisionText)));
    OpenAiChunkContext ctx{json_quote(request.id), request.created, json_quote(model.name), &channel};
    const PieceSink watch = watch_client(channel);

    if (!request.stream) {
        auto result = model.chat(request.messages, request.options, &watch);
        if (!result) return std::unexpected(std::move(result.error()));
        const ParsedToolOutput parsed = parse_tool_calls(result->text, request.tools, kOpenAiToolCallPrefix);
        std::string body = fmt::format("{{\"id\":{},\"object\":\"chat.completion\",\"created\":{},\"model\":{},",
                                       ctx.quoted_id, ctx.created, ctx.quoted_model);
        if (!parsed.calls.empty()) {
            body += "\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":";
            body += parsed.content.empty() ? std::string("null") : json_quote(parsed.content);
            body += ",\"tool_calls\":[";
            for (size_t i = 0; i < parsed.calls.size(); ++i) {
                const ToolCall& call = parsed.calls[i];
                if (i > 0) body += ',';
                body += fmt::format("{{\"id\":{},\"type\":\"function\",\"function\":{{\"name\":{},\"arguments\":{}}}}}",
                                    json_quote(call.id), json_quote(call.name), json_quote(call.arguments));
            }
            body += "]},\"finish_reason\":\"tool_calls\"}],\"usage\":";
        } else {
            body += fmt::format(
                "\"choices\":[{{\"index\":0,\"message\":{{\"role\":\"assistant\",\"content\":{}}},\"finish_reason\":{}}}],"
                "\"usage\":",
                json_quote(parsed.content), json_quote(openai_finish_reason(result->finish_reason)));
        }
        body += usage_json(*result);
        body += '}';
        return channel.write_json_ok(body);
    }

    if (auto head = channel.start_stream(StreamFormat::ServerSentEvents); !head) return head;
    const std::string prefix = chat_chunk_prefix(ctx);
    if (auto role = channel.write(prefix + "\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\"},"
                                           "\"finish_reason\":null}]}\n\n");
        !role) {
        return role;
    }

    GenerationOutcome result;
    std::string_view finish;
    if (!request.tools.empty()) {
        // Calls are only recognisable in the whole text, so nothing streams until the end.
        result = model.chat(request.messages, request.options, &watch);
        if (!result) return std::unexpected(std::move(result.error()));
        const ParsedToolOutput parsed = parse_tool_calls(result->text, request.tools, kOpenAiToolCallPrefix);
        if (!parsed.content.empty()) {
            if (auto w = channel.write(openai_chat_chunk_frame(ctx, parsed.content)); !w) return w;
        }
        for (size_t i = 0; i < parsed.calls.size(); ++i) {
            const ToolCall& call = parsed.calls[i];
            auto w = channel.write(prefix + fmt::format("\"choices\":[{{\"index\":0,\"delta\":{{\"tool_calls\":[{{\"index\":{},"
                                                        "\"id\":{},\"type\":\"function\",\"function\":{{\"name\":{},"
                                                        "\"arguments\":{}}}}}]}},\"finish_reason\":null}}]}}\n\n",
                                                        i, json_quote(call.id), json_quote(call.name),
                                                        json_quote(call.arguments)));
            if (!w) return w;
        }
        finish = parsed.calls.empty() ? openai_finish_reason(result->finish_reason) : "tool_calls";
    } else {
        const PieceSink sink = [&ctx](std::string_view piece) { return write_openai_chat_chunk(ctx, piece); };
        result = model.chat(request.messages, request.options, &sink);
        if (!result) return std::unexpected(std::move(result.error()));
        finish = openai_finish_reason(result->finish_reason);
    }
    (void)channel.write(prefix + fmt::format("\"choices\":[{{\"index\":0,\"delta\":{{}},\"finish_reason\":{}}}],"
                                             "\"usage\":{},\"halvoren\":{}}}\n\ndata: [DONE]\n\n",
                                             json_quote(finish), usage_json(*result), halvoren_stats_json(*result)));
    return {};
}

CoreOutcome openai_completions(const ApiModel& model, ReplyChannel& channel, const CompletionRequest& request) {
    OpenAiChunkContext ctx{json_quote(request.id), request.created, json_quote(model.name), &channel};
    const std::string prefix = fmt::format("{{\"id\":{},\"object\":\"text_completion\",\"created\":{},\"model\":{},",
                                           ctx.quoted_id, ctx.created, ctx.quoted_model);
    if (!request.stream) {
        const PieceSink watch = watch_client(channel);
        auto result = model.raw(request.prompt, request.options, &watch);
        if (!result) return std::unexpected(std::move(result.error()));
        return channel.write_json_ok(
            prefix + fmt::format("\"choices\":[{{\"text\":{},\"index\":0,\"finish_reason\":{}}}],\"usage\":{}}}",
                                 json_quote(result->text), json_quote(openai_finish_reason(result->finish_reason)),
                                 usage_json(*result)));
    }
    if (auto head = channel.start_stream(StreamFormat::ServerSentEvents); !head) return head;
    const PieceSink sink = [&ctx](std::string_view piece) { return write_openai_completion_chunk(ctx, piece); };
    auto result = model.raw(request.prompt, request.options, &sink);
    if (!result) return std::unexpected(std::move(result.error()));
    (void)channel.write("data: " + prefix +
                        fmt::format("\"choices\":[{{\"text\":\"\",\"index\":0,\"finish_reason\":{}}}]}}\n\ndata: [DONE]\n\n",
                                    json_quote(openai_finish_reason(result->finish_reason))));
    return {};
}

}  // namespace halvoren
