// The five generation routes: read and check the body, activate the requested model, count
// the request in `generating`, hold the runtime lock for the whole generation and let the
// core write the reply. The handler itself writes only the 400 replies.
#include <chrono>

#include <fmt/format.h>

#include "engine/runtime/decoding/json_mode_guard.h"
#include "engine/runtime/gateway/model_activation.h"
#include "engine/runtime/gateway/routes.h"
#include "engine/runtime/gateway/stream_writer.h"
#include "engine/runtime/json/json_value.h"
#include "platform/ascii_text.h"
#include "platform/unicode.h"

namespace halvoren {

namespace {

constexpr std::string_view kNoModelMessage =
    "no model loaded yet; load or download a GGUF model in Halvoren Studio first";

// The returned view points into `body`, so it is valid only while the parsed JSON lives. A missing
// "model", or one that is not a string, gives nullopt and is not refused.
std::optional<std::string_view> model_name_of(const JsonValue& body) {
    if (const JsonValue* m = body.get("model"))
        if (const std::string* s = m->as_string()) return std::string_view(*s);
    return std::nullopt;
}

// Only a real JSON boolean satisfies either helper: for an absent member, null, 1 or "true" both
// return false. The helper a route picks therefore sets its default. `is_json_true` leaves
// streaming off unless asked for, and `!is_json_false` leaves it on unless refused.
bool is_json_true(const JsonValue* v) { return v != nullptr && v->as_bool() != nullptr && *v->as_bool(); }
bool is_json_false(const JsonValue* v) { return v != nullptr && v->as_bool() != nullptr && !*v->as_bool(); }

// A clock set before 1970 gives a negative count, which would wrap to a huge unsigned value, so it
// becomes 0.
uint64_t unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

bool any_images(const std::vector<ChatMessage>& messages) {
    for (const auto& m : messages)
        if (!m.images.empty()) return true;
    return false;
}

RouteResult bad_request(HttpConnection& conn, ApiFamily family, std::string_view message) {
    return write_json_response(conn, 400, "Bad Request", bad_request_body(family, message));
}

// Sends `body` exactly as given, with no quoting or wrapping, so the caller must pass finished
// JSON in its own family's error shape. `bad_request` is the one that builds the shape around a
// plain message.
RouteResult fixed_400(HttpConnection& conn, std::string_view body) {
    return write_json_response(conn, 400, "Bad Request", body);
}

std::string no_model_body(ApiFamily family) { return bad_request_body(family, kNoModelMessage); }

// "n": absent or null is one choice; otherwise a whole number from 1 to kMaxChoices.
std::optional<uint32_t> choices_of(const JsonValue& body) {
    const JsonValue* v = body.get("n");
    if (v == nullptr || v->is_null()) return 1;
    const double* n = v->as_number();
    // The range is tested before the cast because converting an out-of-range double to uint32_t is
    // undefined. Writing the test as a negated "inside the range" also refuses NaN, for which
    // every comparison is false. The round trip then catches fractions: 2.5 becomes 2, which
    // differs and is refused, while 4.0 passes as 4.
    if (n == nullptr || !(*n >= 1 && *n <= kMaxChoices) || *n != static_cast<double>(static_cast<uint32_t>(*n)))
        return std::nullopt;
    return static_cast<uint32_t>(*n);
}

constexpr std::string_view kBadChoicesMessage = "`n` must be a whole number from 1 to 16";
// The text spells the limit out, so changing kMaxChoices alone stops the build here until the
// message is changed too.
static_assert(kMaxChoices == 16, "the message names the limit");

// Steps from `generating` on: hold the runtime lock, run the core, then store the
// snapshots or answer by outcome. `generating` is lowered when this returns.
template <typename Core, typename Input>
RouteResult run_core(HttpConnection& conn, ServerState& state, ApiFamily family, const Core& core, const Input& input) {
    // Declared outside the lock's scope, so a request is counted while it still waits for the
    // runtime, and stays counted until its snapshots are stored or its error is answered.
    GeneratingGuard counted(state);
    // Stays empty only when no runtime is loaded and the core never ran. That case is kept apart
    // from an error the core itself returned.
    std::optional<CoreResult> outcome;
    {
        // The inner block ends the hold before the outcome is handled, so storing snapshots or
        // writing a core's error to a slow client does not keep other requests from the runtime.
        auto guard = state.runtime->hold();
        if (guard.poisoned()) return std::unexpected(RuntimeError::http(std::string(kRuntimeLockPoisoned)));
        if (guard.runtime()) {
            // Calling an empty std::function would throw inside the try below and be treated as a
            // failed runtime. Testing it first gives a plain error and leaves the runtime
            // unmarked.
            if (!core) return std::unexpected(core_not_available());
            // No answer could parse: refused before a token is generated.
            if (input.options.json_mode && !guard.runtime()->json_mode_possible())
                return bad_request(conn, family, json_mode_unsupported_message(api_model_id(*guard.runtime())));
            try {
                // The core runs to its end on this thread. `input` holds pointers into JSON owned
                // by the calling handler, so a core must not keep them after it returns.
                outcome = core(*guard.runtime(), conn, input);
            } catch (...) {
                // An exception can leave the runtime half changed, so the guard is marked while it
                // still holds the lock. The caller gets the same error text as a request that
                // finds the lock poisoned.
                guard.mark_failed();
                return std::unexpected(RuntimeError::http(std::string(kRuntimeLockPoisoned)));
            }
        }
    }
    if (!outcome) {
        if (conn.reply_started()) return {};
        return write_json_response(conn, 400, "Bad Request", no_model_body(family));
    }
    if (*outcome) {
        // The strings are moved out of the outcome, which is not read again after this.
        state.store_snapshots(std::move((*outcome)->status_members), std::move((*outcome)->metrics_text));
        return {};
    }
    const RuntimeError& error = outcome->error();
    if (error.kind() == RuntimeError::Kind::Http) {
        // Once reply bytes are out, a 400 status line would land in the middle of the stream, so
        // the error has to travel as a frame of that stream.
        if (conn.reply_started()) return write_stream_error_frame(conn, error);
        return bad_request(conn, family, error.text());
    }
    // Other kinds go up to the caller unanswered, even when a stream has begun. The connection's
    // own record tells the caller what may still be written.
    return std::unexpected(error);
}

}  // namespace

// All checks come before `ensure_model_loaded` and `take_request_id`, so a refused body neither
// switches the model nor uses up an id. The load result is dropped on purpose in these handlers:
// `run_core` looks at the runtime itself and answers 400 when there is none.
RouteResult handle_openai_completions(HttpConnection& conn, ServerState& state, std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return bad_request(conn, ApiFamily::OpenAi, parsed.error().message());
    const JsonValue* prompt = parsed->get("prompt");
    // One prompt, given as a string or as an array of one string.
    if (const auto* items = prompt != nullptr ? prompt->as_array() : nullptr; items != nullptr && !items->empty()) {
        if (items->size() > 1)
            return bad_request(conn, ApiFamily::OpenAi, "`prompt` holds several prompts; only one prompt per request is supported");
        // ["hi"] is treated as "hi". An empty array skips this block and is still an array below,
        // so it gets the missing `prompt` reply, as does [5].
        prompt = &items->front();
    }
    if (prompt == nullptr || prompt->as_string() == nullptr)
        return fixed_400(conn, "{\"error\":{\"message\":\"missing string field `prompt`\",\"type\":\"invalid_request_error\"}}");
    const auto n = choices_of(*parsed);
    if (!n) return bad_request(conn, ApiFamily::OpenAi, kBadChoicesMessage);
    (void)ensure_model_loaded(state, model_name_of(*parsed));
    CompletionsInput input;
    input.n = *n;
    input.stream = is_json_true(parsed->get("stream"));
    input.options = GenerationOptions::from_request(*parsed);
    input.prompt = *prompt->as_string();
    input.id = fmt::format("cmpl-halvoren-{}", state.take_request_id());
    input.created = unix_seconds_now();
    // Points into the local `parsed`, which outlives the call to `run_core`.
    input.body = &*parsed;
    return run_core(conn, state, ApiFamily::OpenAi, state.cores.openai_completions, input);
}

RouteResult handle_openai_chat_completions(HttpConnection& conn, ServerState& state, std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return bad_request(conn, ApiFamily::OpenAi, parsed.error().message());
    const JsonValue* messages = parsed->get("messages");
    if (messages == nullptr || messages->as_array() == nullptr)
        return fixed_400(conn, "{\"error\":{\"message\":\"missing array field `messages`\",\"type\":\"invalid_request_error\"}}");
    ChatInput input;
    input.messages = parse_chat_messages(*messages->as_array());
    if (input.messages.empty())
        return fixed_400(conn,
                         "{\"error\":{\"message\":\"`messages` array cannot be empty\",\"type\":\"invalid_request_error\"}}");
    const JsonValue* choice = parsed->get("tool_choice");
    // "none" matches in any letter case. An object, or any other string such as "auto", leaves the
    // tools in place.
    const bool tools_off = choice != nullptr && choice->as_string() != nullptr &&
                           platform::ascii_equals_ignore_case(*choice->as_string(), "none");
    input.tools = tools_off ? nullptr : parsed->get("tools");
    const auto n = choices_of(*parsed);
    if (!n) return bad_request(conn, ApiFamily::OpenAi, kBadChoicesMessage);
    input.n = *n;
    (void)ensure_model_loaded(state, model_name_of(*parsed));
    input.stream = is_json_true(parsed->get("stream"));
    input.options = GenerationOptions::from_request(*parsed);
    input.id = fmt::format("chatcmpl-halvoren-{}", state.take_request_id());
    input.created = unix_seconds_now();
    input.has_images = any_images(input.messages);
    input.body = &*parsed;
    return run_core(conn, state, ApiFamily::OpenAi, state.cores.openai_chat_completions, input);
}

// The parser takes the whole body rather than the "messages" array, so one emptiness check covers
// both a missing and an empty array. `n` and `created` keep their defaults here.
RouteResult handle_anthropic_messages(HttpConnection& conn, ServerState& state, std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return bad_request(conn, ApiFamily::Anthropic, parsed.error().message());
    ChatInput input;
    input.messages = parse_anthropic_messages(*parsed);
    if (input.messages.empty())
        return fixed_400(conn,
                         "{\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\",\"message\":\"missing or "
                         "empty `messages` array\"}}");
    input.tools = parsed->get("tools");
    (void)ensure_model_loaded(state, model_name_of(*parsed));
    input.stream = is_json_true(parsed->get("stream"));
    input.options = GenerationOptions::from_request(*parsed);
    input.id = fmt::format("msg_halvoren_{}", state.take_request_id());
    input.has_images = any_images(input.messages);
    input.body = &*parsed;
    return run_core(conn, state, ApiFamily::Anthropic, state.cores.anthropic_messages, input);
}

// Unlike the other two chat routes, an array that yields no messages is not refused but goes on to
// the core. No id is drawn, so `input.id` stays empty.
RouteResult handle_ollama_chat(HttpConnection& conn, ServerState& state, std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return bad_request(conn, ApiFamily::Ollama, parsed.error().message());
    const JsonValue* messages = parsed->get("messages");
    if (messages == nullptr || messages->as_array() == nullptr)
        return fixed_400(conn, "{\"error\":\"missing array field `messages`\"}");
    ChatInput input;
    input.messages = parse_chat_messages(*messages->as_array());
    input.tools = parsed->get("tools");
    (void)ensure_model_loaded(state, model_name_of(*parsed));
    input.stream = !is_json_false(parsed->get("stream"));
    input.options = GenerationOptions::from_ollama(*parsed);
    input.has_images = any_images(input.messages);
    input.body = &*parsed;
    return run_core(conn, state, ApiFamily::Ollama, state.cores.ollama_chat, input);
}

// No member is required. A missing prompt stays an empty string and still reaches the core, and
// members of the wrong type are skipped instead of refused.
RouteResult handle_ollama_generate(HttpConnection& conn, ServerState& state, std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return bad_request(conn, ApiFamily::Ollama, parsed.error().message());
    OllamaGenerateInput input;
    std::optional<std::string_view> model;
    const auto* obj = parsed->as_object();
    if (obj != nullptr && !obj->empty()) {
        if (const JsonValue* p = parsed->get("prompt"); p != nullptr && p->as_string() != nullptr) input.prompt = *p->as_string();
        // Trimming serves only the blank test; the text is passed on with its white space intact.
        if (const JsonValue* s = parsed->get("system"); s != nullptr && s->as_string() != nullptr &&
                                                         !platform::trim_white_space(*s->as_string()).empty())
            input.system = *s->as_string();
        if (const JsonValue* imgs = parsed->get("images"); imgs != nullptr && imgs->as_array() != nullptr) {
            for (const auto& e : *imgs->as_array())
                if (const std::string* s = e.as_string(); s != nullptr && !s->empty()) input.images.push_back(*s);
        }
        input.raw = is_json_true(parsed->get("raw"));
        model = model_name_of(*parsed);
    }
    (void)ensure_model_loaded(state, model);
    input.stream = !is_json_false(parsed->get("stream"));
    input.options = GenerationOptions::from_ollama(*parsed);
    input.body = &*parsed;
    return run_core(conn, state, ApiFamily::Ollama, state.cores.ollama_generate, input);
}

// The body goes on unparsed, and neither the runtime lock nor the `generating` count is taken
// here, so both are left to the entry.
RouteResult handle_count_tokens(HttpConnection& conn, ServerState& state, std::string_view body) {
    if (!state.cores.count_tokens) return std::unexpected(core_not_available());
    return state.cores.count_tokens(state, conn, body);
}

}  // namespace halvoren
