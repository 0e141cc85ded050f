/*
 * Reads tool declarations from a request, writes them into the system message as instructions, and
 * turns the generated answer back into calls. The declared list links the two ends: the specs
 * shown to the model are also the ones a call's name is checked against, so both steps need the
 * same list. Parsing is forgiving, with malformed declarations skipped and text that is not an
 * accepted call kept as content. The calls carry ids from a counter shared by the whole process.
 */
#include "engine/runtime/api/tool_calls.h"

#include <atomic>

#include "platform/unicode.h"

namespace halvoren {
namespace {

// fetch_add returns the value before the increment, so the first accepted call ends in "_1". Calls
// parsed on different threads still get different numbers, but the count starts over with the
// process.
std::atomic<uint64_t> g_tool_call_counter{1};

constexpr std::string_view kOpenTag = "<tool_call>";
constexpr std::string_view kCloseTag = "</tool_call>";
constexpr std::string_view kFence = "```";

// The object check comes first, so the members are only looked up on an object. A name of nothing
// but white space is refused like a missing one, because no call could be matched to it.
std::optional<ToolSpec> tool_from(const JsonValue& description, bool anthropic) {
    const JsonValue* name = description.as_object() != nullptr ? description.get("name") : nullptr;
    if (name == nullptr || name->as_string() == nullptr) return std::nullopt;
    const std::string_view trimmed = platform::trim_white_space(*name->as_string());
    if (trimmed.empty()) return std::nullopt;
    ToolSpec spec;
    spec.name = std::string(trimmed);
    if (const JsonValue* d = description.get("description"); d != nullptr && d->as_string() != nullptr) {
        spec.description = *d->as_string();
    }
    const JsonValue* schema = anthropic ? description.get("input_schema") : nullptr;
    // Both forms end here: the OpenAI form always, the Anthropic form only when "input_schema" is
    // missing.
    if (schema == nullptr) schema = description.get("parameters");
    spec.parameters = schema != nullptr ? *schema : JsonValue(JsonValue::Object{});
    return spec;
}

// An element that yields no spec is dropped without failing the request; the others keep their
// order, and duplicate names are kept. A null pointer or a value that is not an array gives an
// empty list.
std::vector<ToolSpec> parse_tools(const JsonValue* tools, bool anthropic) {
    std::vector<ToolSpec> specs;
    if (tools == nullptr || tools->as_array() == nullptr) return specs;
    for (const JsonValue& element : *tools->as_array()) {
        const JsonValue* description = &element;
        if (!anthropic && element.as_object() != nullptr) {
            // A "function" member wins as soon as it exists. If it is not a usable object, the
            // element is dropped even when it has a "name" of its own.
            if (const JsonValue* function = element.get("function")) description = function;
        }
        if (auto spec = tool_from(*description, anthropic)) specs.push_back(std::move(*spec));
    }
    return specs;
}

// A string argument value is itself JSON; one that does not parse counts as {}.
JsonValue arguments_value(const JsonValue* value) {
    // Missing arguments become an empty object, so the stored argument text is valid JSON in every
    // case.
    if (value == nullptr) return JsonValue(JsonValue::Object{});
    if (const std::string* text = value->as_string()) {
        auto parsed = parse_json(*text);
        // The parsed value may be of any JSON kind: the string "5" gives the number 5, not an
        // empty object.
        return parsed ? std::move(*parsed) : JsonValue(JsonValue::Object{});
    }
    return *value;
}

}  // namespace

std::vector<ToolSpec> parse_openai_tools(const JsonValue* tools) { return parse_tools(tools, false); }
std::vector<ToolSpec> parse_anthropic_tools(const JsonValue* tools) { return parse_tools(tools, true); }

// Each tool is built as a JSON value and then written, so quotes and line breaks in a description
// are escaped and a tool stays on one line. The tags named in the closing text must match kOpenTag
// and kCloseTag, which parse_tool_calls searches for.
std::string render_tools_prompt(std::span<const ToolSpec> tools) {
    if (tools.empty()) return {};
    std::string out =
        "# Tools\n"
        "You may call one or more functions to assist with the user query.\n"
        "You are provided with function signatures within <tools></tools> XML tags:\n"
        "<tools>\n";
    for (const ToolSpec& tool : tools) {
        JsonValue::Object function;
        function.emplace("name", tool.name);
        if (!tool.description.empty()) function.emplace("description", tool.description);
        function.emplace("parameters", tool.parameters);
        JsonValue::Object line;
        line.emplace("type", "function");
        line.emplace("function", JsonValue(std::move(function)));
        JsonValue(std::move(line)).write_to(out);
        out += '\n';
    }
    out +=
        "</tools>\n"
        "For each function call, return a json object with function name and arguments within "
        "<tool_call></tool_call> XML tags:\n"
        "<tool_call>\n"
        "{\"name\": \"<function-name>\", \"arguments\": {<args-json-object>}}\n"
        "</tool_call>\n"
        "If no tool is needed, reply directly in plain text.";
    return out;
}

void insert_tools_prompt(std::vector<ChatMessage>& messages, std::span<const ToolSpec> tools) {
    if (tools.empty()) return;
    const std::string text = render_tools_prompt(tools);
    // Only the first message is looked at. A System message further back is left alone, and a new
    // one is put in front.
    if (messages.empty() || messages.front().role != ChatRole::System) {
        messages.insert(messages.begin(), ChatMessage{ChatRole::System, text, {}});
        return;
    }
    std::string& content = messages.front().content;
    if (!content.empty()) content += "\n\n";
    content += text;
}

std::optional<ToolCall> parse_tool_call_json(std::string_view text, std::span<const ToolSpec> tools,
                                             std::string_view id_prefix) {
    auto parsed = parse_json(text);
    if (!parsed || parsed->as_object() == nullptr) return std::nullopt;
    const JsonValue* name = parsed->get("name");
    // The fallback depends on the key being absent: a "name" that is present but not a string
    // refuses the call, even beside a good "tool".
    if (name == nullptr) name = parsed->get("tool");
    if (name == nullptr || name->as_string() == nullptr) return std::nullopt;
    const std::string_view trimmed = platform::trim_white_space(*name->as_string());
    if (trimmed.empty()) return std::nullopt;
    bool declared = false;
    // The match is exact and case-sensitive after trimming, so "Get_Time" does not match a
    // declared "get_time".
    for (const ToolSpec& tool : tools) declared = declared || tool.name == trimmed;
    if (!declared) return std::nullopt;

    const JsonValue* args = parsed->get("arguments");
    if (args == nullptr) args = parsed->get("parameters");
    if (args == nullptr) args = parsed->get("input");
    ToolCall call;
    call.name = std::string(trimmed);
    arguments_value(args).write_to(call.arguments);
    // The number is drawn after the last check, so refused text uses none up. With the prefix
    // "call_halvoren" and the counter at 7, the id is "call_halvoren_7" and the next call gets 8.
    call.id = std::string(id_prefix) + "_" + std::to_string(g_tool_call_counter.fetch_add(1));
    return call;
}

// Works in two passes. The first walks the tagged blocks, collecting calls and copying everything
// else to content; the second runs only if that found no call and tries the whole answer as a
// single one.
ParsedToolOutput parse_tool_calls(std::string_view text, std::span<const ToolSpec> tools, std::string_view id_prefix) {
    ParsedToolOutput out;
    if (tools.empty()) {
        out.content = std::string(text);
        return out;
    }
    std::string content;
    size_t p = 0;
    for (;;) {
        const size_t open = text.find(kOpenTag, p);
        if (open == std::string_view::npos) {
            content.append(text.substr(p));
            break;
        }
        content.append(text.substr(p, open - p));
        const size_t inner = open + kOpenTag.size();
        const size_t close = text.find(kCloseTag, inner);
        if (close == std::string_view::npos) {
            // Generation ended inside a block.
            if (auto call = parse_tool_call_json(platform::trim_white_space(text.substr(inner)), tools, id_prefix)) {
                out.calls.push_back(std::move(*call));
            } else {
                content.append(text.substr(open));
            }
            break;
        }
        const std::string_view body = platform::trim_white_space(text.substr(inner, close - inner));
        if (auto call = parse_tool_call_json(body, tools, id_prefix)) {
            out.calls.push_back(std::move(*call));
        } else {
            // A refused block is kept with both tags. With one byte before the block and one
            // inside, open is 1, inner 12 and close 13, so 13 + 12 - 1 = 24 bytes are copied and
            // the scan resumes at 25.
            content.append(text.substr(open, close + kCloseTag.size() - open));
        }
        p = close + kCloseTag.size();
    }
    if (!out.calls.empty()) {
        // Trimming removes the line breaks left around the cut-out blocks. Without a call, the
        // text is returned untrimmed.
        out.content = std::string(platform::trim_white_space(content));
        return out;
    }

    // No block held a call: the whole answer may be one call, fenced or bare.
    const std::string_view whole = platform::trim_white_space(text);
    std::optional<std::string_view> fenced;
    // Seven is the three-byte fence plus the four letters. Any other label, "Json" included, takes
    // the second branch and stays in front of the body, which then fails to parse.
    if (whole.size() >= 7 && whole.starts_with(kFence) &&
        (whole.substr(3, 4) == "json" || whole.substr(3, 4) == "JSON")) {
        fenced = whole.substr(7);
    } else if (whole.size() >= 3 && whole.starts_with(kFence)) {
        fenced = whole.substr(3);
    }
    if (fenced && fenced->size() >= 3 && fenced->ends_with(kFence)) {
        const std::string_view inner = platform::trim_white_space(fenced->substr(0, fenced->size() - 3));
        if (auto call = parse_tool_call_json(inner, tools, id_prefix)) {
            // Content stays empty here, because the whole answer was the call.
            out.calls.push_back(std::move(*call));
            return out;
        }
    }
    if (!whole.empty() && whole.front() == '{' && whole.back() == '}') {
        if (auto call = parse_tool_call_json(whole, tools, id_prefix)) {
            out.calls.push_back(std::move(*call));
            return out;
        }
    }
    out.content = std::string(text);
    return out;
}

std::string render_ollama_tool_calls(std::span<const ToolCall> calls) {
    std::string out;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"function\":{\"name\":";
        out += json_quote(calls[i].name);
        out += ",\"arguments\":";
        // The arguments are already JSON text and go in unquoted, so they arrive as an object
        // rather than a string. A ToolCall filled in by hand must hold valid JSON there.
        out += calls[i].arguments;
        out += "}}";
    }
    return out;
}

}  // namespace halvoren
