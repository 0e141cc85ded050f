/*
 * Checks tool calling from end to end: declared tools are read from JSON and written into a system
 * prompt, then calls are read back out of generated text and rendered for a reply. One small tool
 * list feeds the reading, prompt and splitting tests, so a change to it shifts expected values in
 * all three. Call ids end in a running number that carries on from one parse to the next, so the
 * tests compare ids with each other and not with fixed numbers.
 */
#include "engine/runtime/api/tool_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvoren {
namespace {

// A bad literal is reported with its text, and the default value lets the caller run on. EXPECT is
// needed here because gtest's ASSERT macros use a bare return, which does not compile in a
// function that returns a value.
JsonValue parse(std::string_view text) {
    auto v = parse_json(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : JsonValue();
}

// Two of the five entries survive: the wrapped one, whose name loses its outer spaces, and the
// flat lookup. The blank name, the number 7 and the function without a name are dropped without
// failing the rest of the list.
std::vector<ToolSpec> weather_tools() {
    const JsonValue tools = parse(
        R"([{"type":"function","function":{"name":" get_weather ","description":"Weather now",)"
        R"("parameters":{"type":"object","properties":{"city":{"type":"string"}}}}},)"
        R"({"name":"lookup"},{"function":{"name":"   "}},7,{"function":{"description":"no name"}}])");
    return parse_openai_tools(&tools);
}

// Reads the digits after the last underscore, so "call_halvoren_12" gives 12. An id without digits
// there makes std::stoull throw.
uint64_t id_number(const std::string& id) { return std::stoull(id.substr(id.rfind('_') + 1)); }

TEST(ToolCalls, ReadingDeclaredTools) {
    const std::vector<ToolSpec> tools = weather_tools();
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].name, "get_weather");
    EXPECT_EQ(tools[0].description, "Weather now");
    EXPECT_EQ(tools[1].name, "lookup");
    // A tool declared without parameters gets an empty object, not null, and the prompt then shows
    // it as {}.
    EXPECT_EQ(tools[1].parameters, JsonValue(JsonValue::Object{}));

    const JsonValue anthropic = parse(
        R"([{"name":"calc","input_schema":{"type":"object"},"parameters":{"x":1}},{"name":"b","parameters":[1]}])");
    // The first entry has both keys and input_schema wins. The second has just parameters, which
    // is taken as it stands, even though it is an array.
    const std::vector<ToolSpec> a = parse_anthropic_tools(&anthropic);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].parameters.to_json(), R"({"type":"object"})");
    EXPECT_EQ(a[1].parameters.to_json(), "[1]");
    EXPECT_TRUE(parse_openai_tools(nullptr).empty());
}

TEST(ToolCalls, ToolsPromptAndWhereItGoes) {
    const std::vector<ToolSpec> tools = weather_tools();
    const std::string prompt = render_tools_prompt(tools);
    // Keys come out in alphabetical order, not in the order of the request: description now stands
    // before name, and function before type. An absent description is left out, as line1 shows.
    const std::string line0 =
        R"({"function":{"description":"Weather now","name":"get_weather","parameters":)"
        R"({"properties":{"city":{"type":"string"}},"type":"object"}},"type":"function"})";
    const std::string line1 = R"({"function":{"name":"lookup","parameters":{}},"type":"function"})";
    // Byte lengths of the fixed text before the first tool line and after the last one. Each tool
    // line adds its own length plus one newline, so any change to the prompt's wording has to be
    // matched here.
    const size_t head = 157;
    const size_t tail = 267;
    ASSERT_EQ(prompt.size(), head + line0.size() + 1 + line1.size() + 1 + tail);
    EXPECT_EQ(prompt.substr(head, line0.size() + line1.size() + 2), line0 + "\n" + line1 + "\n");
    EXPECT_TRUE(prompt.starts_with("# Tools\n"));
    EXPECT_TRUE(prompt.ends_with("If no tool is needed, reply directly in plain text."));
    EXPECT_EQ(render_tools_prompt({}), "");

    std::vector<ChatMessage> messages{{ChatRole::User, "hi", {}}};
    // An empty tool list must leave the conversation as it was, without an empty system message.
    insert_tools_prompt(messages, {});
    EXPECT_EQ(messages.size(), 1u);
    // With no system message at the front, a new one is put before the user's.
    insert_tools_prompt(messages, tools);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].role, ChatRole::System);
    EXPECT_EQ(messages[0].content, prompt);

    std::vector<ChatMessage> with_system{{ChatRole::System, "Be brief.", {}}, {ChatRole::User, "hi", {}}};
    insert_tools_prompt(with_system, tools);
    EXPECT_EQ(with_system[0].content, "Be brief.\n\n" + prompt);
    // Empty system text takes the prompt alone, without the blank line that separates it from
    // existing text.
    std::vector<ChatMessage> empty_system{{ChatRole::System, "", {}}};
    insert_tools_prompt(empty_system, tools);
    EXPECT_EQ(empty_system[0].content, prompt);
}

struct SplitCase {
    const char* name;
    std::string text;
    std::string content;
    std::vector<std::string> calls;  // "name arguments"
};

TEST(ToolCalls, SplittingGeneratedText) {
    const std::vector<ToolSpec> tools = weather_tools();
    const std::string call = R"({"name":"get_weather","arguments":{"city":"Ipoh"}})";
    // Accepted blocks are cut out and the rest is trimmed at the end: "Sure. " and " and " join as
    // "Sure.  and", with two spaces. When no call is accepted the text comes back untouched, so
    // "Hello there. " keeps its last space. Arguments are parsed and written again, which sorts
    // keys and drops spaces; a string that is not JSON becomes {}, while an explicit null stays
    // null. A name of the wrong type is refused at once, without trying the tool key.
    const std::vector<SplitCase> cases = {
        {"text, block, text, block", "Sure. <tool_call>\n" + call + "\n</tool_call> and <tool_call>{\"name\":\"lookup\"}</tool_call>\n",
         "Sure.  and", {"get_weather {\"city\":\"Ipoh\"}", "lookup {}"}},
        {"an undeclared tool stays verbatim", "a <tool_call>{\"name\":\"nope\"}</tool_call> b <tool_call>" + call + "</tool_call>",
         "a <tool_call>{\"name\":\"nope\"}</tool_call> b", {"get_weather {\"city\":\"Ipoh\"}"}},
        {"a block cut off at the end", "Checking.\n<tool_call>\n" + call, "Checking.", {"get_weather {\"city\":\"Ipoh\"}"}},
        {"a cut-off block that does not parse", "x <tool_call>{\"name\":", "x <tool_call>{\"name\":", {}},
        {"fenced json", "```json\n" + call + "\n```", "", {"get_weather {\"city\":\"Ipoh\"}"}},
        {"fenced JSON", "  ```JSON\n" + call + "```  ", "", {"get_weather {\"city\":\"Ipoh\"}"}},
        {"bare fence", "```\n" + call + "\n```", "", {"get_weather {\"city\":\"Ipoh\"}"}},
        {"another language", "```python\n" + call + "\n```", "```python\n" + call + "\n```", {}},
        {"a bare object", " " + call + "\n", "", {"get_weather {\"city\":\"Ipoh\"}"}},
        {"tool, parameters and a string", R"({"tool":"lookup","parameters":"{\"q\":[1, 2]}"})", "", {"lookup {\"q\":[1,2]}"}},
        {"input in place of arguments", R"({"name":"lookup","input":{"b":1,"a":2}})", "", {"lookup {\"a\":2,\"b\":1}"}},
        {"an arguments string that is not JSON", R"({"name":"lookup","arguments":"city=Ipoh"})", "", {"lookup {}"}},
        {"a name with spaces", R"({"name":"  lookup ","arguments":null})", "", {"lookup null"}},
        {"another letter case", R"({"name":"Lookup"})", R"({"name":"Lookup"})", {}},
        {"a function wrapper", R"({"function":{"name":"lookup"}})", R"({"function":{"name":"lookup"}})", {}},
        {"a name that is not a string", R"({"name":1,"tool":"lookup"})", R"({"name":1,"tool":"lookup"})", {}},
        {"plain text", "Hello there. ", "Hello there. ", {}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedToolOutput out = parse_tool_calls(c.text, tools, kOpenAiToolCallPrefix);
        EXPECT_EQ(out.content, c.content);
        // Fatal, because the loop below indexes out.calls by the expected count.
        ASSERT_EQ(out.calls.size(), c.calls.size());
        for (size_t i = 0; i < c.calls.size(); ++i) {
            EXPECT_EQ(out.calls[i].name + " " + out.calls[i].arguments, c.calls[i]);
            EXPECT_TRUE(out.calls[i].id.starts_with("call_halvoren_"));
            // Calls from one text are numbered in the order they appear, without gaps.
            if (i > 0) EXPECT_EQ(id_number(out.calls[i].id), id_number(out.calls[i - 1].id) + 1);
        }
    }
    // Without declared tools nothing is looked for.
    const std::string block = "<tool_call>" + call + "</tool_call>";
    const ParsedToolOutput none = parse_tool_calls(block, {}, kOpenAiToolCallPrefix);
    EXPECT_EQ(none.content, block);
    EXPECT_TRUE(none.calls.empty());
    // A refused block takes no number: the next accepted calls follow one another.
    const auto first = parse_tool_call_json(call, tools, kAnthropicToolCallPrefix);
    EXPECT_FALSE(parse_tool_call_json(R"({"name":"nope"})", tools, kAnthropicToolCallPrefix).has_value());
    const auto second = parse_tool_call_json(call, tools, kAnthropicToolCallPrefix);
    // Both optionals must hold a call before they are dereferenced below.
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->id.starts_with("toolu_halvoren_"));
    EXPECT_EQ(id_number(second->id), id_number(first->id) + 1);
}

TEST(ToolCalls, OllamaForm) {
    const std::vector<ToolCall> calls = {{"call_halvoren_1", "get_weather", R"({"city":"Ipoh"})"},
                                         {"call_halvoren_2", "a\"b", "{}"}};
    // Arguments go in as a JSON object, not as a quoted string, while the name is escaped. Ids are
    // left out, and the objects are joined by commas without the enclosing brackets, so no calls
    // give an empty string.
    EXPECT_EQ(render_ollama_tool_calls(calls),
              R"({"function":{"name":"get_weather","arguments":{"city":"Ipoh"}}},{"function":{"name":"a\"b","arguments":{}}})");
    EXPECT_EQ(render_ollama_tool_calls({}), "");
}

}  // namespace
}  // namespace halvoren
