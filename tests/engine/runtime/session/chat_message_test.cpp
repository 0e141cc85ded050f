/*
 * Feeds JSON chat requests in the OpenAI and Anthropic shapes to their parsers and compares the
 * resulting roles, texts and image lists. Both shapes end in the same ChatMessage form, with tool
 * calls and tool results written into the content as tagged text. The literals mix malformed
 * entries with good ones, because a bad entry must not fail the request. The expected strings are
 * exact down to newlines and JSON key order, which differs between the two shapes.
 */
#include "engine/runtime/chat/chat_message.h"

#include "engine/runtime/json/json_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvoren {
namespace {

// The text must be valid JSON: the EXPECT only records a failure, and the value is moved out of v
// either way.
JsonValue json(std::string_view text) {
    auto v = parse_json(text);
    EXPECT_TRUE(v.has_value()) << text;
    return std::move(*v);
}

// The parsed tree is held in a named local so that the array taken from it stays alive during the
// parse. The literal must be a JSON array.
std::vector<ChatMessage> openai(std::string_view messages_array) {
    const JsonValue v = json(messages_array);
    return parse_chat_messages(*v.as_array());
}

TEST(ChatMessageTest, ParseChatRole) {
    // Surrounding white space is trimmed, including the ideographic space U+3000 in the last
    // entry, and case is ignored.
    for (const char* s : {" System ", "DEVELOPER", "system", "\xE3\x80\x80system\n"}) EXPECT_EQ(parse_chat_role(s), ChatRole::System) << s;
    EXPECT_EQ(parse_chat_role("Assistant"), ChatRole::Assistant);
    // Whatever is not recognised falls back to User, and the whole word has to match, so "SYSTEMS"
    // is not a system role.
    for (const char* s : {"", "user", "tool", "function", "moderator", "SYSTEMS"}) EXPECT_EQ(parse_chat_role(s), ChatRole::User) << s;
}

TEST(ChatMessageTest, OpenAiShapes) {
    // Entries that are not objects still produce a message, an empty user one, so six entries give
    // six messages and positions are kept.
    auto m = openai(R"([5, "x", null, {}, {"role":"assistant","content":"hi"}, {"content":"no role"}])");
    ASSERT_EQ(m.size(), 6u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(m[i].role, ChatRole::User);
        EXPECT_EQ(m[i].content, "");
    }
    EXPECT_EQ(m[4].role, ChatRole::Assistant);
    EXPECT_EQ(m[5].role, ChatRole::User);
    EXPECT_EQ(m[5].content, "no role");

    m = openai(R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"input_text","text":"b"}]},
                   {"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":""},{"type":"text","text":"b"}]},
                   {"role":"user","content":[{"type":"text","text":""},{"type":"text","text":"b"},{"type":"other","text":"z"},{"text":"q"}]},
                   {"role":"user","content":{"type":"text","text":"obj"}},
                   {"role":"user","content":42}])");
    EXPECT_EQ(m[0].content, "a\nb");
    // The newline goes in whenever some text has already been collected, even before an empty
    // part: "a", then "a\n", then "a\n\nb".
    EXPECT_EQ(m[1].content, "a\n\nb");
    // An empty first part leaves nothing collected, so no newline precedes "b". Parts with another
    // type, or with none, are skipped.
    EXPECT_EQ(m[2].content, "b");
    EXPECT_EQ(m[3].content, "");
    EXPECT_EQ(m[4].content, "");
}

TEST(ChatMessageTest, OpenAiImages) {
    // A "url" beside "image_url" is used only if the nested object has no url of its own. The
    // first part has an empty one, so it gives no image and "own" is not taken; the last part has
    // only "detail", so "fallback" is. Entries of the "images" array follow those from the
    // content, without empty strings and non-strings.
    auto m = openai(R"([{"role":"user","content":[
        {"type":"image_url","image_url":{"url":""},"url":"own"},
        {"type":"image_url","url":"xyz"},
        {"type":"input_image","image_url":"data:image/png;base64,AAA"},
        {"type":"image_url","image_url":{"url":"u1"}},
        {"type":"image_url","image_url":""},
        {"type":"image_url","image_url":{"detail":"low"},"url":"fallback"}],
        "images":["", 5, "abc"]}])");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].images, (std::vector<std::string>{"xyz", "data:image/png;base64,AAA", "u1", "fallback", "abc"}));
}

TEST(ChatMessageTest, OpenAiToolMessages) {
    auto m = openai(R"([{"role":"TOOL","tool_call_id":"call_7","content":"42"},
                        {"role":" tool","content":"42"},
                        {"role":"tool","name":"calc","tool_call_id":"c","content":"1","images":["i"]},
                        {"role":"tool","content":[{"type":"text","text":"r"}]},
                        {"role":"assistant","content":"","tool_calls":[
                           {"id":"a","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}},
                           {"function":{"arguments":{}}},
                           {"name":"g","input":{"b":[1]}}]},
                        {"role":"Assistant","content":"pre","tool_calls":[{"function":{"name":"h","arguments":"not json"}}]},
                        {"role":"assistant","content":"keep","tool_calls":[]}])");
    ASSERT_EQ(m.size(), 7u);
    EXPECT_EQ(m[0].role, ChatRole::User);
    EXPECT_EQ(m[0].content, "<tool_response name=\"call_7\">\n42\n</tool_response>");
    // The tool role is matched without regard to case but is not trimmed: " tool" misses it and
    // its content stays unwrapped.
    EXPECT_EQ(m[1].content, "42");
    // The label is the name if there is one, then the tool_call_id, and "tool" when both are
    // absent.
    EXPECT_EQ(m[2].content, "<tool_response name=\"calc\">\n1\n</tool_response>");
    EXPECT_EQ(m[2].images, (std::vector<std::string>{"i"}));
    EXPECT_EQ(m[3].content, "<tool_response name=\"tool\">\nr\n</tool_response>");
    EXPECT_EQ(m[4].role, ChatRole::Assistant);
    // The call without a name is dropped. Arguments sent as a string are parsed and written as an
    // object, and the flat form with "input" gives the same output. The empty content adds no
    // leading newline.
    EXPECT_EQ(m[4].content,
              "<tool_call>\n{\"arguments\":{\"x\":1},\"name\":\"f\"}\n</tool_call>\n"
              "<tool_call>\n{\"arguments\":{\"b\":[1]},\"name\":\"g\"}\n</tool_call>");
    // Arguments that do not parse become an empty object, so the call itself is kept.
    EXPECT_EQ(m[5].content, "pre\n<tool_call>\n{\"arguments\":{},\"name\":\"h\"}\n</tool_call>");
    EXPECT_EQ(m[6].content, "keep");
}

TEST(ChatMessageTest, Anthropic) {
    EXPECT_TRUE(parse_anthropic_messages(json("[1]")).empty());
    EXPECT_TRUE(parse_anthropic_messages(json(R"({"system":"   "})")).empty());

    // Only objects with a text count here, and they need no "type"; the bare string is skipped.
    auto m = parse_anthropic_messages(json(R"({"system":[{"text":"a"},"x",{"type":"text"},{"text":"b"}]})"));
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].role, ChatRole::System);
    EXPECT_EQ(m[0].content, "a\nb");

    m = parse_anthropic_messages(json(R"({"system":" S ","messages":[
        7,
        {"role":"tool","content":"not wrapped"},
        {"role":"user","content":[
            {"type":"text","text":"look"},
            {"type":"image","source":{"data":"AAA"}},
            {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"BBB"}},
            {"type":"image","source":{"media_type":"image/jpeg"}},
            {"type":"thinking","thinking":"hidden"}]},
        {"role":"assistant","content":[
            {"type":"tool_use","id":"t1","name":"get \"x\"","input":{"b":1,"a":[true,null]}},
            {"type":"tool_use"}]},
        {"role":"user","content":[
            {"type":"tool_result","tool_use_id":"t1","content":null},
            {"type":"tool_result","content":[{"type":"text","text":"p"},{"text":"q"},"s",{}]},
            {"type":"tool_result","tool_use_id":"t2"},
            {"type":"tool_result","tool_use_id":"t3","content":{"k":2}},
            {"type":"tool_result","tool_use_id":"t4","content":"plain"}]}]})"));
    // One system message plus five entries, the stray 7 included.
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m[0].content, " S ");
    EXPECT_EQ(m[1].role, ChatRole::User);
    EXPECT_EQ(m[1].content, "");
    EXPECT_EQ(m[2].role, ChatRole::User);
    // Unlike in the OpenAI shape, the tool role gets no wrapper here; results arrive as
    // tool_result blocks.
    EXPECT_EQ(m[2].content, "not wrapped");
    EXPECT_EQ(m[3].content, "look");
    // A missing media type defaults to image/png, and an image without data is dropped.
    EXPECT_EQ(m[3].images, (std::vector<std::string>{"data:image/png;base64,AAA", "data:image/jpeg;base64,BBB"}));
    EXPECT_EQ(m[4].role, ChatRole::Assistant);
    // The name comes first here, though keys inside the input are still sorted: b, a is written as
    // a, b. A call without a name is kept as "tool", where the OpenAI parser drops it.
    EXPECT_EQ(m[4].content,
              "<tool_call>\n{\"name\":\"get \\\"x\\\"\",\"arguments\":{\"a\":[true,null],\"b\":1}}\n</tool_call>\n"
              "<tool_call>\n{\"name\":\"tool\",\"arguments\":{}}\n</tool_call>");
    // An explicit null content is written as "null", while a missing one leaves an empty line. In
    // the array, text objects are joined by newlines and the bare string and empty object are
    // skipped.
    EXPECT_EQ(m[5].content,
              "<tool_response name=\"t1\">\nnull\n</tool_response>\n"
              "<tool_response name=\"tool\">\np\nq\n</tool_response>\n"
              "<tool_response name=\"t2\">\n\n</tool_response>\n"
              "<tool_response name=\"t3\">\n{\"k\":2}\n</tool_response>\n"
              "<tool_response name=\"t4\">\nplain\n</tool_response>");

    m = parse_anthropic_messages(json(R"({"system":"S"})"));
    ASSERT_EQ(m.size(), 1u);
}

}  // namespace
}  // namespace halvoren
