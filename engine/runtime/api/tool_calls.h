// Function calling done in text. Declared tools are read from a request, listed for the
// model in a fixed instruction text put into the system message, and after generation the
// answer is split into plain content and the calls found in "<tool_call>" blocks (or, when
// none yields a call, in the whole answer taken as one call).
//
// Pure functions, safe on any thread. The only shared state is the process-wide tool-call
// counter (starts at 1, one atomic fetch-and-add per accepted call).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/chat/chat_message.h"
#include "engine/runtime/json/json_value.h"

namespace halvoren {

struct ToolSpec {
    std::string name;         // trimmed, never empty
    std::string description;  // as sent; empty when absent or not a string
    JsonValue parameters;     // the argument schema as sent; {} when absent
};

struct ToolCall {
    std::string id;         // prefix + "_" + counter value
    std::string name;       // the name of one declared tool
    std::string arguments;  // compact JSON, keys sorted
};

struct ParsedToolOutput {
    std::string content;
    std::vector<ToolCall> calls;
};

inline constexpr std::string_view kOpenAiToolCallPrefix = "call_halvoren";
inline constexpr std::string_view kAnthropicToolCallPrefix = "toolu_halvoren";

// OpenAI and Ollama form: each element, or its "function" member, with a string "name".
[[nodiscard]] std::vector<ToolSpec> parse_openai_tools(const JsonValue* tools);
// Anthropic form: each element is the tool; schema from "input_schema", else "parameters".
[[nodiscard]] std::vector<ToolSpec> parse_anthropic_tools(const JsonValue* tools);

// The instruction text listing the tools; empty for no tools.
[[nodiscard]] std::string render_tools_prompt(std::span<const ToolSpec> tools);
// Puts the tools text into a leading System message (appended after "\n\n" to a non-empty
// one, or as a new first message). No tools: nothing changes.
void insert_tools_prompt(std::vector<ChatMessage>& messages, std::span<const ToolSpec> tools);

// One call from a JSON text; the counter advances only for an accepted call.
[[nodiscard]] std::optional<ToolCall> parse_tool_call_json(std::string_view text, std::span<const ToolSpec> tools,
                                                           std::string_view id_prefix);
// Splits a generated answer into content and calls. Without declared tools the text comes
// back whole with no calls.
[[nodiscard]] ParsedToolOutput parse_tool_calls(std::string_view text, std::span<const ToolSpec> tools,
                                                std::string_view id_prefix);

// Ollama's form: {"function":{"name":N,"arguments":A}} items joined by "," (no brackets).
[[nodiscard]] std::string render_ollama_tool_calls(std::span<const ToolCall> calls);

}  // namespace halvoren
