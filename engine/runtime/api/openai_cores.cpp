// OpenAI-style chat completions and text completions. A request for n choices runs n
// generations one after another (choice i with the seed moved on by i); the usage counts the
// prompt once and the answers' tokens together.
#include <fmt/format.h>

#include "engine/runtime/api/generation_cores.h"
#include "engine/runtime/api/stream_sinks.h"
#include "engine/runtime/json/json_value.h"

namespace halvoren {
namespace {

// Sums the tokens of a request's choices, which all answer the same prompt. With a 20-token prompt
// and answers of 5, 7 and 9 tokens, it reports 20 prompt, 21 completion and 41 total.
struct Usage {
    uint64_t prompt = 0;
    uint64_t completion = 0;
    bool counted = false;
    void add(const GenerationResult& r) {
        // A separate flag marks the first result, so a prompt count of zero is not mistaken for
        // "not yet set".
        if (!counted) prompt = r.prompt_tokens;
        counted = true;
        completion += r.generated_tokens;
    }
};

std::string usage_json(const Usage& u) {
    return fmt::format("{{\"prompt_tokens\":{},\"completion_tokens\":{},\"total_tokens\":{}}}", u.prompt, u.completion,
                       u.prompt + u.completion);
}

// Gives the start of an event with its object still open; the caller appends the choices, the
// closing brace and the blank line that ends a server-sent event.
std::string chat_chunk_prefix(const OpenAiChunkContext& ctx) {
    return fmt::format("data: {{\"id\":{},\"object\":\"chat.completion.chunk\",\"created\":{},\"model\":{},", ctx.quoted_id,
                       ctx.created, ctx.quoted_model);
}

// Zero is treated as one. Otherwise the choice loops would not run, and a stream would end without
// its [DONE] marker.
uint32_t choice_count(uint32_t n) { return n == 0 ? 1 : n; }

// One choice of a whole chat reply.
std::string chat_choice_json(uint32_t index, const GenerationResult& result, const std::vector<ToolSpec>& tools) {
    const ParsedToolOutput parsed = parse_tool_calls(result.text, tools, kOpenAiToolCallPrefix);
    // A plain answer keeps the generation's own finish reason, and its content is a string even
    // when empty.
    if (parsed.calls.empty()) {
        return fmt::format("{{\"index\":{},\"message\":{{\"role\":\"assistant\",\"content\":{}}},\"finish_reason\":{}}}",
                           index, json_quote(parsed.content), json_quote(openai_finish_reason(result.finish_reason)));
    }
    std::string out = fmt::format("{{\"index\":{},\"message\":{{\"role\":\"assistant\",\"content\":", index);
    // With calls present, empty text is sent as null, not as an empty string.
    out += parsed.content.empty() ? std::string("null") : json_quote(parsed.content);
    out += ",\"tool_calls\":[";
    for (size_t i = 0; i < parsed.calls.size(); ++i) {
        const ToolCall& call = parsed.calls[i];
        if (i > 0) out += ',';
        // The arguments go through json_quote, so the client receives them as a string holding
        // JSON and not as a nested object.
        out += fmt::format("{{\"id\":{},\"type\":\"function\",\"function\":{{\"name\":{},\"arguments\":{}}}}}",
                           json_quote(call.id), json_quote(call.name), json_quote(call.arguments));
    }
    // Calls override the generation's reason, so an answer cut at the token limit still says
    // "tool_calls" when a call was found in it.
    out += "]},\"finish_reason\":\"tool_calls\"}";
    return out;
}

// Streams one chat choice after its role event; gives the generation and its finish reason.
std::expected<std::pair<GenerationResult, std::string_view>, RuntimeError> stream_chat_choice(
    const ApiModel& model, ReplyChannel& channel, const ChatRequest& request, OpenAiChunkContext& ctx,
    const PieceSink& watch) {
    // Expects ctx.choice to be set by the caller, since the role event, the seed and the chunks
    // below all take their index from it. The finish event is left to the caller, which knows
    // whether another choice follows.
    const std::string prefix = chat_chunk_prefix(ctx);
    if (auto role = channel.write(prefix + fmt::format("\"choices\":[{{\"index\":{},\"delta\":{{\"role\":\"assistant\"}},"
                                                       "\"finish_reason\":null}}]}}\n\n",
                                                       ctx.choice));
        !role) {
        return std::unexpected(role.error());
    }
    const GenerationOptions options = choice_options(request.options, ctx.choice);
    if (request.tools.empty()) {
        // A refused write ends the generation with a result, not an error, so a lost client shows
        // up at the caller's next write.
        const PieceSink sink = [&ctx](std::string_view piece) { return write_openai_chat_chunk(ctx, piece); };
        auto result = model.chat(request.messages, options, &sink);
        if (!result) return std::unexpected(std::move(result.error()));
        // The reason is a view of a string literal, so it stays valid after the result is moved
        // into the pair.
        const std::string_view finish = openai_finish_reason(result->finish_reason);
        return std::pair{std::move(*result), finish};
    }
    // Calls are only recognisable in the whole text, so nothing streams until the end.
    auto result = model.chat(request.messages, options, &watch);
    if (!result) return std::unexpected(std::move(result.error()));
    const ParsedToolOutput parsed = parse_tool_calls(result->text, request.tools, kOpenAiToolCallPrefix);
    // Text that stood beside the calls goes out first, as a single chunk; an answer made up of
    // calls alone sends no content event.
    if (!parsed.content.empty()) {
        if (auto w = channel.write(openai_chat_chunk_frame(ctx, parsed.content)); !w) return std::unexpected(w.error());
    }
    for (size_t i = 0; i < parsed.calls.size(); ++i) {
        const ToolCall& call = parsed.calls[i];
        // Two indexes are in play: the outer one is the choice, the inner one the call within it.
        // The second call of the first choice has choice index 0 and call index 1. Each call is
        // sent complete in one event, not split into argument fragments.
        auto w = channel.write(prefix + fmt::format("\"choices\":[{{\"index\":{},\"delta\":{{\"tool_calls\":[{{\"index\":{},"
                                                    "\"id\":{},\"type\":\"function\",\"function\":{{\"name\":{},"
                                                    "\"arguments\":{}}}}}]}},\"finish_reason\":null}}]}}\n\n",
                                                    ctx.choice, i, json_quote(call.id), json_quote(call.name),
                                                    json_quote(call.arguments)));
        if (!w) return std::unexpected(w.error());
    }
    // Mirrors the whole reply: any call gives "tool_calls", otherwise the generation's reason is
    // used.
    const std::string_view finish = parsed.calls.empty() ? openai_finish_reason(result->finish_reason) : "tool_calls";
    return std::pair{std::move(*result), finish};
}

}  // namespace

// Runs the choices in turn over one channel and one chunk context. The whole form gathers their
// JSON and writes once at the end; the streamed form sends each choice completely before the next
// one starts, so events of different choices do not interleave.
CoreOutcome openai_chat_completions(const ApiModel& model, ReplyChannel& channel, const ChatRequest& request) {
    if (request.has_images && !model.has_vision) return std::unexpected(RuntimeError::http(std::string(kOpenAiNoVisionText)));
    OpenAiChunkContext ctx{json_quote(request.id), request.created, json_quote(model.name), &channel};
    const PieceSink watch = watch_client(channel);
    const uint32_t n = choice_count(request.n);
    Usage usage;

    if (!request.stream) {
        std::string choices;
        for (uint32_t i = 0; i < n; ++i) {
            auto result = model.chat(request.messages, choice_options(request.options, i), &watch);
            // One failing choice fails the request. Earlier answers are dropped with it, as
            // nothing has been written yet.
            if (!result) return std::unexpected(std::move(result.error()));
            usage.add(*result);
            if (i > 0) choices += ',';
            choices += chat_choice_json(i, *result, request.tools);
        }
        return channel.write_json_ok(fmt::format(
            "{{\"id\":{},\"object\":\"chat.completion\",\"created\":{},\"model\":{},\"choices\":[{}],\"usage\":{}}}",
            ctx.quoted_id, ctx.created, ctx.quoted_model, choices, usage_json(usage)));
    }

    if (request.has_images) {
        // Has to come before the head: once that is out, the reply can no longer become a 400.
        if (auto readable = check_images(request.messages); !readable) return readable;
    }
    if (auto head = channel.start_stream(StreamFormat::ServerSentEvents); !head) return head;
    const std::string prefix = chat_chunk_prefix(ctx);
    for (uint32_t i = 0; i < n; ++i) {
        // Must be set before the choice is streamed, because the context is what carries the index
        // into its chunks.
        ctx.choice = i;
        auto streamed = stream_chat_choice(model, channel, request, ctx, watch);
        if (!streamed) return std::unexpected(std::move(streamed.error()));
        const auto& [result, finish] = *streamed;
        usage.add(result);
        // A choice that is not the last gets a bare finish event, and a failed write here ends the
        // request, which saves generating further choices for a client that cannot be reached.
        // With n = 3 this applies to choices 0 and 1.
        if (i + 1 < n) {
            if (auto w = channel.write(prefix + fmt::format("\"choices\":[{{\"index\":{},\"delta\":{{}},\"finish_reason\":{}}}]}}\n\n",
                                                            i, json_quote(finish)));
                !w) {
                return w;
            }
            // Skips the closing write below, which belongs to the last choice: it joins the finish
            // reason, the usage and [DONE] in one write. That usage covers all choices, while the
            // "halvoren" object describes just the last generation. Its failure is ignored, as no
            // work is left to save.
            continue;
        }
        (void)channel.write(prefix + fmt::format("\"choices\":[{{\"index\":{},\"delta\":{{}},\"finish_reason\":{}}}],"
                                                 "\"usage\":{},\"halvoren\":{}}}\n\ndata: [DONE]\n\n",
                                                 i, json_quote(finish), usage_json(usage), halvoren_stats_json(result)));
    }
    return {};
}

// The plain-prompt counterpart of the chat route: it uses the raw generation, so there are no
// roles, tools or images to handle, and the answer sits under "text".
CoreOutcome openai_completions(const ApiModel& model, ReplyChannel& channel, const CompletionRequest& request) {
    OpenAiChunkContext ctx{json_quote(request.id), request.created, json_quote(model.name), &channel};
    // Starts without the "data: " marker, so the same prefix serves the whole body and, with the
    // marker put in front, the stream's finish events.
    const std::string prefix = fmt::format("{{\"id\":{},\"object\":\"text_completion\",\"created\":{},\"model\":{},",
                                           ctx.quoted_id, ctx.created, ctx.quoted_model);
    const uint32_t n = choice_count(request.n);
    if (!request.stream) {
        const PieceSink watch = watch_client(channel);
        Usage usage;
        std::string choices;
        // Each pass uses a seed moved on by i, and the answers are joined in index order with
        // commas between them.
        for (uint32_t i = 0; i < n; ++i) {
            auto result = model.raw(request.prompt, choice_options(request.options, i), &watch);
            if (!result) return std::unexpected(std::move(result.error()));
            usage.add(*result);
            if (i > 0) choices += ',';
            choices += fmt::format("{{\"text\":{},\"index\":{},\"finish_reason\":{}}}", json_quote(result->text), i,
                                   json_quote(openai_finish_reason(result->finish_reason)));
        }
        return channel.write_json_ok(prefix + fmt::format("\"choices\":[{}],\"usage\":{}}}", choices, usage_json(usage)));
    }
    // No input check is needed before the head, since the request holds nothing but text and
    // options.
    if (auto head = channel.start_stream(StreamFormat::ServerSentEvents); !head) return head;
    for (uint32_t i = 0; i < n; ++i) {
        ctx.choice = i;
        // Reads the index through the context reference, which is why ctx.choice is updated first
        // in each pass.
        const PieceSink sink = [&ctx](std::string_view piece) { return write_openai_completion_chunk(ctx, piece); };
        auto result = model.raw(request.prompt, choice_options(request.options, i), &sink);
        if (!result) return std::unexpected(std::move(result.error()));
        // The finish event has empty text, because the pieces have already gone out. For the last
        // choice [DONE] is appended to the same write: with n = 2, choice 0 ends with its finish
        // event and choice 1 with both.
        auto w = channel.write("data: " + prefix +
                               fmt::format("\"choices\":[{{\"text\":\"\",\"index\":{},\"finish_reason\":{}}}]}}\n\n{}", i,
                                           json_quote(openai_finish_reason(result->finish_reason)),
                                           i + 1 == n ? "data: [DONE]\n\n" : ""));
        // A failed write matters just while another choice is still to be generated; after the
        // last one the call succeeds regardless.
        if (!w && i + 1 < n) return w;
    }
    return {};
}

}  // namespace halvoren
