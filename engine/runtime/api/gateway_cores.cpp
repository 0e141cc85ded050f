/*
 * Connects the gateway's route table to the reply-writing cores. A route's entry wraps the
 * connection in a channel, binds the runtime as an ApiModel, converts the gateway's input into the
 * core's request and passes the outcome to finish, which renders the snapshots once the reply has
 * been written. Token counting goes its own way: it takes the server state instead of a held
 * runtime, because it has to activate a model and take the lock itself.
 */
#include "engine/runtime/api/gateway_cores.h"

#include <fmt/format.h>

#include "engine/runtime/api/compatible_generations.h"
#include "engine/runtime/gateway/http_reply.h"
#include "engine/runtime/gateway/model_activation.h"
#include "engine/runtime/gateway/server_state.h"
#include "engine/runtime/gateway/status_render.h"
#include "engine/runtime/gateway/stream_writer.h"

namespace halvoren {
namespace {

// The route's connection as a reply channel. The stream head goes through the gateway's
// stream writer, so the connection knows which error frame a later failure gets.
class ConnectionChannel final : public ReplyChannel {
public:
    ConnectionChannel(HttpConnection& conn, ApiFamily family) : conn_(conn), family_(family) {}
    // The requested format is not looked at here: the family given at construction decides the
    // head, so a channel must be built with the family of the core that writes to it.
    std::expected<void, RuntimeError> start_stream(StreamFormat) override { return StreamWriter(conn_, family_).start(); }
    std::expected<void, RuntimeError> write(std::string_view bytes) override { return conn_.write(bytes); }
    std::expected<void, RuntimeError> write_json_ok(std::string_view body) override {
        return write_json_response(conn_, 200, "OK", body);
    }
    bool client_gone() override { return conn_.peer_closed(); }

private:
    HttpConnection& conn_;
    ApiFamily family_;
};

// Runs after the core has written its reply, so the status and metrics already reflect that
// generation. A core's error passes through unchanged and no snapshot is rendered.
CoreResult finish(const CoreOutcome& outcome, const ModelRuntime& runtime) {
    if (!outcome) return std::unexpected(outcome.error());
    return CoreReply{render_status_json(runtime), render_metrics_text(runtime, false)};
}

// Works on a copy of the input's messages, since the tools prompt is inserted into them.
// created_at stays empty, which makes the Ollama core take the current time.
ChatRequest chat_request(const ChatInput& input, bool anthropic) {
    ChatRequest request;
    request.has_images = input.has_images;
    request.stream = input.stream;
    request.id = input.id;
    request.created = input.created;
    request.n = input.n;
    request.messages = input.messages;
    request.options = input.options;
    // The declaration shape differs by family, and Ollama requests are read with the OpenAI
    // parser. The parsed tools are needed twice: for the prompt below, and later for finding calls
    // in the answer.
    request.tools = anthropic ? parse_anthropic_tools(input.tools) : parse_openai_tools(input.tools);
    insert_tools_prompt(request.messages, request.tools);
    return request;
}

template <typename Core>
GenerationCores::Chat chat_entry(Core core, ApiFamily family) {
    // core and family are captured by value because the entry is stored in the table and runs long
    // after chat_entry has returned.
    return [core, family](ModelRuntime& runtime, HttpConnection& conn, const ChatInput& input) -> CoreResult {
        ConnectionChannel channel(conn, family);
        const ApiModel model = ApiModel::for_runtime(runtime);
        return finish(core(model, channel, chat_request(input, family == ApiFamily::Anthropic)), runtime);
    };
}

std::string count_error_body(std::string_view message) {
    // json_quote supplies the quotation marks and the escaping, so the placeholder stands bare in
    // the format string.
    return fmt::format("{{\"type\":\"error\",\"error\":{{\"type\":\"invalid_request_error\",\"message\":{}}}}}",
                       json_quote(message));
}

}  // namespace

uint64_t estimate_prompt_tokens(std::span<const ChatMessage> messages) {
    uint64_t bytes = 0;
    for (const ChatMessage& m : messages) bytes += m.content.size();
    // Integer division rounds down: 10 bytes give 2, while 3 bytes give 0 and are raised to 1.
    // Images add nothing to the estimate.
    return std::max<uint64_t>(1, bytes / 4);
}

std::expected<void, RuntimeError> handle_count_tokens(ServerState& state, HttpConnection& conn, std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return write_json_response(conn, 400, "Bad Request", count_error_body(parsed.error().message()));
    std::vector<ChatMessage> messages = parse_anthropic_messages(*parsed);
    // Tools are looked up just in a JSON object; any other parsed value goes on with the messages
    // alone.
    if (parsed->as_object() != nullptr) {
        insert_tools_prompt(messages, parse_anthropic_tools(parsed->get("tools")));
    }
    std::optional<std::string_view> name;
    // Holds a view, not a copy, so the parsed body has to stay alive through the activation. A
    // missing or non-string model leaves the name unset.
    if (const JsonValue* m = parsed->get("model"); m != nullptr && m->as_string() != nullptr) name = *m->as_string();
    (void)ensure_model_loaded(state, name);
    uint64_t count = 0;
    {
        // The inner scope ends the guard before the reply is written, so a slow client does not
        // keep the runtime locked. Whether the runtime or the byte estimate does the counting
        // depends on what the guard holds, not on the result of the activation.
        auto guard = state.runtime->hold();
        if (guard.poisoned()) return std::unexpected(RuntimeError::http(std::string(kRuntimeLockPoisoned)));
        count = guard.runtime() ? count_prompt_tokens(messages, *guard.runtime()) : estimate_prompt_tokens(messages);
    }
    return write_json_response(conn, 200, "OK", fmt::format("{{\"input_tokens\":{}}}", count));
}

GenerationCores compatible_api_cores() {
    GenerationCores cores;
    cores.openai_chat_completions = chat_entry(openai_chat_completions, ApiFamily::OpenAi);
    cores.anthropic_messages = chat_entry(anthropic_messages, ApiFamily::Anthropic);
    cores.ollama_chat = chat_entry(ollama_chat, ApiFamily::Ollama);
    // The two prompt routes have input types of their own and declare no tools, so they fill their
    // requests here instead of going through chat_entry.
    cores.openai_completions = [](ModelRuntime& runtime, HttpConnection& conn, const CompletionsInput& input) {
        ConnectionChannel channel(conn, ApiFamily::OpenAi);
        CompletionRequest request;
        request.stream = input.stream;
        request.id = input.id;
        request.prompt = input.prompt;
        request.options = input.options;
        request.created = input.created;
        request.n = input.n;
        return finish(openai_completions(ApiModel::for_runtime(runtime), channel, request), runtime);
    };
    cores.ollama_generate = [](ModelRuntime& runtime, HttpConnection& conn, const OllamaGenerateInput& input) {
        ConnectionChannel channel(conn, ApiFamily::Ollama);
        OllamaGenerateRequest request;
        request.raw = input.raw;
        request.system = input.system;
        request.images = input.images;
        request.prompt = input.prompt;
        request.stream = input.stream;
        request.options = input.options;
        return finish(ollama_generate(ApiModel::for_runtime(runtime), channel, request), runtime);
    };
    cores.count_tokens = handle_count_tokens;
    return cores;
}

}  // namespace halvoren
