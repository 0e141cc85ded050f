/*
 * Plays scripted generations through the OpenAI, Anthropic and Ollama style handlers and compares
 * what they send with expected bytes. A ScriptedGeneration supplies the text pieces and the final
 * result, the handler turns them into a reply, and a RecordingChannel keeps both the joined bytes
 * and the separate writes. The request builders fix ids and times so that whole replies can be
 * compared. Failures are set through fail_after on the generation or fail_from on the channel,
 * which shows what a client has already received when something breaks.
 */
#include "engine/runtime/api/compatible_generations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/runtime/api/recording_channel.h"

namespace halvoren {
namespace {

using testing::RecordingChannel;
using testing::ScriptedGeneration;

// The values are chosen to give round figures in the replies: 0.5 s of prefill plus 1.5 s of
// decode is 2 s, and 7 prompt tokens plus 3 generated make 10. The expected texts below are worked
// out from these numbers, so a change here has to be carried over to them.
GenerationResult sample_result(FinishReason finish = FinishReason::StopToken) {
    GenerationResult r;
    r.prompt_tokens = 7;
    r.prefix_cache_tokens = 2;
    r.generated_tokens = 3;
    r.prefill_time = {0, 500'000'000};
    r.decode_time = {1, 500'000'000};
    r.nvme_bytes_read = 10;
    r.moe_cache_hits = 1;
    r.moe_cache_misses = 2;
    r.finish_reason = finish;
    return r;
}

// The finish reason is set apart from the pieces, so a test can pair a complete tool call with
// MaxTokens and see which of the two decides the reported reason.
ScriptedGeneration scripted(std::vector<std::string> pieces, FinishReason finish = FinishReason::StopToken) {
    ScriptedGeneration g;
    g.pieces = std::move(pieces);
    g.result = sample_result(finish);
    return g;
}

// The name must stay the one used in the scripted calls below. Offering any tool also changes how
// a stream is sent: the text is held back until the generation ends, because calls are looked for
// in the whole answer.
std::vector<ToolSpec> lookup_tool() { return {ToolSpec{"lookup", "", JsonValue(JsonValue::Object{})}}; }

// Every frame of a stream parses as JSON: "data: " events (but [DONE]), or whole lines.
void expect_frames_parse(const std::string& bytes, bool sse) {
    const size_t body = bytes.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    // Skips the four bytes of the blank line that ends the HTTP head.
    size_t p = body + 4;
    while (p < bytes.size()) {
        // Splitting at raw line feeds works because a line feed inside a JSON string is escaped.
        // One that slipped through unescaped would cut a frame in two and fail the parse.
        const size_t eol = bytes.find('\n', p);
        ASSERT_NE(eol, std::string::npos) << "a frame without its line feed";
        const std::string line = bytes.substr(p, eol - p);
        p = eol + 1;
        if (sse) {
            // Blank lines separate events, event lines carry just a name, and [DONE] is not JSON,
            // so these are passed over before the data prefix is required.
            if (line.empty() || line.starts_with("event: ") || line == "data: [DONE]") continue;
            ASSERT_TRUE(line.starts_with("data: ")) << line;
            EXPECT_TRUE(parse_json(line.substr(6)).has_value()) << line;
        } else {
            EXPECT_TRUE(parse_json(line).has_value()) << line;
        }
    }
}

// One request type serves the three chat APIs. The OpenAI replies print created as a number, while
// the Ollama replies print created_at as text, so both are fixed here.
ChatRequest chat_request(bool stream) {
    ChatRequest r;
    r.stream = stream;
    r.id = "chatcmpl-halvoren-1";
    r.created = 1700000000;
    r.created_at = "2025-01-31T09:05:00Z";
    r.messages = {{ChatRole::User, "hi", {}}};
    return r;
}

// The model name contains quotation marks, so each comparison with this head also checks that
// names are escaped.
constexpr std::string_view kChunkHead =
    R"(data: {"id":"chatcmpl-halvoren-1","object":"chat.completion.chunk","created":1700000000,"model":"tiny \"model\"",)";
// Prefix tokens taken from the cache are left out of the prefill rate: (7 - 2) / 0.5 s = 10.00.
// The decode rate is 3 / 1.5 s = 2.00, and the time to the first token equals the prefill time of
// 500 ms.
constexpr std::string_view kStats =
    R"("halvoren":{"prompt_tokens":7,"prefix_cache_tokens":2,"generated_tokens":3,"prefill_tok_per_sec":10.00,)"
    R"("decode_tok_per_sec":2.00,"ttft_ms":500.00,"nvme_bytes_read":10,"moe_cache_hits":1,"moe_cache_misses":2})";

TEST(OpenAiChat, StreamedBytes) {
    // The expected bytes are built from this same constant, so a changed head would still match
    // below. Pinning its length makes most edits to it show up.
    ASSERT_EQ(kEventStreamHead.size(), 128u);
    // The second piece holds quotation marks and a line feed, which must arrive escaped inside a
    // single event.
    ScriptedGeneration gen = scripted({"Hel", "lo \"x\"\n"}, FinishReason::StopString);
    RecordingChannel channel;
    ASSERT_TRUE(openai_chat_completions(gen.model(), channel, chat_request(true)).has_value());
    const std::string expected =
        std::string(kEventStreamHead) + std::string(kChunkHead) +
        R"("choices":[{"index":0,"delta":{"role":"assistant"},"finish_reason":null}]})" "\n\n" +
        std::string(kChunkHead) + R"("choices":[{"index":0,"delta":{"content":"Hel"},"finish_reason":null}]})" "\n\n" +
        std::string(kChunkHead) +
        R"("choices":[{"index":0,"delta":{"content":"lo \"x\"\n"},"finish_reason":null}]})" "\n\n" +
        std::string(kChunkHead) +
        R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10},)" +
        std::string(kStats) + "}\n\ndata: [DONE]\n\n";
    // Comparing the stream as one string also fixes the order: head, role, one event per piece,
    // then the finish reason with usage and statistics, and [DONE] last.
    EXPECT_EQ(channel.bytes, expected);
    expect_frames_parse(channel.bytes, true);
}

TEST(OpenAiChat, FinishReasonsAndStatisticsEdges) {
    const std::vector<std::pair<FinishReason, std::string_view>> table = {
        {FinishReason::StopToken, "stop"},   {FinishReason::MaxTokens, "length"}, {FinishReason::StopString, "stop"},
        {FinishReason::ContextFull, "length"}, {FinishReason::SinkRefused, "stop"}};
    for (const auto& [reason, text] : table) EXPECT_EQ(openai_finish_reason(reason), text);
    GenerationResult r = sample_result();
    // With no time measured the rates are reported as 0.00, since dividing by zero would give
    // something that is not valid JSON.
    r.prefill_time = {};
    r.decode_time = {};
    EXPECT_NE(halvoren_stats_json(r).find(R"("prefill_tok_per_sec":0.00,"decode_tok_per_sec":0.00,"ttft_ms":0.00)"),
              std::string::npos);
    r = sample_result();
    r.prefix_cache_tokens = 9;  // more reused than prompt: computed from one token
    // 7 - 9 would be negative, so the count is held at one token: 1 / 0.5 s = 2.00.
    EXPECT_NE(halvoren_stats_json(r).find(R"("prefill_tok_per_sec":2.00)"), std::string::npos);
}

TEST(OpenAiChat, ToolsStreamedAndWhole) {
    const std::string call = R"(<tool_call>{"name":"lookup","arguments":{"q":"x"}}</tool_call>)";
    {  // streamed: only head and role while generating, then the calls; finish tool_calls
        // The generation ends with MaxTokens, yet the final event must say tool_calls: a call that
        // was found outranks the table's "length".
        ScriptedGeneration gen = scripted({call}, FinishReason::MaxTokens);
        ChatRequest req = chat_request(true);
        req.tools = lookup_tool();
        RecordingChannel channel;
        ASSERT_TRUE(openai_chat_completions(gen.model(), channel, req).has_value());
        ASSERT_EQ(channel.writes.size(), 4u);  // head, role, one call, final
        EXPECT_NE(channel.writes[2].find(R"("delta":{"tool_calls":[{"index":0,"id":"call_halvoren_)"), std::string::npos);
        // The arguments travel as a string that itself contains JSON, hence the escaped quotation
        // marks.
        EXPECT_NE(channel.writes[2].find(R"("function":{"name":"lookup","arguments":"{\"q\":\"x\"}"}}]})"),
                  std::string::npos);
        EXPECT_NE(channel.writes[3].find(R"("finish_reason":"tool_calls")"), std::string::npos);
        expect_frames_parse(channel.bytes, true);
    }
    {  // streamed, no valid call: one content event with the whole text, finish by the table
        // Two pieces go in and one content event comes out, because text is held back while tools
        // are offered. Without tools each piece would be its own write, making five instead of
        // four.
        ScriptedGeneration gen = scripted({"just ", "text"}, FinishReason::MaxTokens);
        ChatRequest req = chat_request(true);
        req.tools = lookup_tool();
        RecordingChannel channel;
        ASSERT_TRUE(openai_chat_completions(gen.model(), channel, req).has_value());
        ASSERT_EQ(channel.writes.size(), 4u);
        EXPECT_NE(channel.writes[2].find(R"("delta":{"content":"just text"})"), std::string::npos);
        EXPECT_NE(channel.writes[3].find(R"("finish_reason":"length")"), std::string::npos);
    }
    {  // whole: content null with the calls
        ScriptedGeneration gen = scripted({call});
        ChatRequest req = chat_request(false);
        req.tools = lookup_tool();
        RecordingChannel channel;
        ASSERT_TRUE(openai_chat_completions(gen.model(), channel, req).has_value());
        const size_t body = channel.bytes.find("\r\n\r\n") + 4;
        auto doc = parse_json(channel.bytes.substr(body));
        ASSERT_TRUE(doc.has_value()) << channel.bytes;
        const JsonValue& choice = (*doc->get("choices")->as_array())[0];
        EXPECT_TRUE(choice.get("message")->get("content")->is_null());
        EXPECT_EQ(*choice.get("finish_reason")->as_string(), "tool_calls");
        // Parsing the reply removes one level of escaping, so the arguments read as plain JSON
        // text here.
        EXPECT_EQ(*(*choice.get("message")->get("tool_calls")->as_array())[0].get("function")->get("arguments")->as_string(),
                  R"({"q":"x"})");
    }
    {  // whole, no tools
        ScriptedGeneration gen = scripted({"Hi"}, FinishReason::ContextFull);
        RecordingChannel channel;
        ASSERT_TRUE(openai_chat_completions(gen.model(), channel, chat_request(false)).has_value());
        // The whole reply carries usage but not the halvoren statistics, which the streamed chat
        // adds to its final event.
        const std::string body =
            R"({"id":"chatcmpl-halvoren-1","object":"chat.completion","created":1700000000,"model":"tiny \"model\"",)"
            R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hi"},"finish_reason":"length"}],)"
            R"("usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})";
        EXPECT_EQ(channel.bytes, json_reply_bytes(200, "OK", body));
    }
}

TEST(OpenAiChat, FailuresBeforeAndAfterTheHead) {
    {  // images for a text-only model: nothing written, even when streaming
        // The refusal has to come before the head is written, since after that the status code can
        // no longer change. Zero calls show that the model was not run either.
        ScriptedGeneration gen = scripted({"x"});
        ChatRequest req = chat_request(true);
        req.has_images = true;
        RecordingChannel channel;
        auto r = openai_chat_completions(gen.model(), channel, req);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), RuntimeError::Kind::Http);
        EXPECT_EQ(r.error().text(), kOpenAiNoVisionText);
        EXPECT_TRUE(channel.bytes.empty());
        EXPECT_EQ(gen.calls, 0);
    }
    {  // a forward failure mid-stream: the error comes back, no final event, no [DONE]
        ScriptedGeneration gen = scripted({"a", "b", "c"});
        // Two pieces get through before the failure. Without the final event and [DONE], a client
        // can tell a broken stream from a finished one.
        gen.fail_after = 2;
        RecordingChannel channel;
        auto r = openai_chat_completions(gen.model(), channel, chat_request(true));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), RuntimeError::Kind::Compute);
        EXPECT_EQ(channel.writes.size(), 4u);  // head, role, a, b
        EXPECT_EQ(channel.bytes.find("[DONE]"), std::string::npos);
    }
    {  // the client goes away: the generation stops at that piece, the call succeeds
        ScriptedGeneration gen = scripted({"a", "b", "c", "d"});
        RecordingChannel channel;
        channel.fail_from = 3;  // head, role, a
        ASSERT_TRUE(openai_chat_completions(gen.model(), channel, chat_request(true)).has_value());
        // Failed attempts are recorded too: 0 is the head, 1 the role, 2 is a, 3 is b, which
        // fails, and 4 is the final event. Pieces c and d cause no write because the refusal of b
        // ends the generation.
        EXPECT_EQ(channel.writes.size(), 5u);  // ... b fails, the final event is still tried
    }
    {  // a failed head is returned
        ScriptedGeneration gen = scripted({"a"});
        RecordingChannel channel;
        // A failed head is an error for the caller, unlike a client lost later in the stream, and
        // the generation must not start at all.
        channel.fail_from = 0;
        auto r = openai_chat_completions(gen.model(), channel, chat_request(true));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), RuntimeError::Kind::Io);
        EXPECT_EQ(gen.calls, 0);
    }
}

TEST(OpenAiCompletions, StreamedAndWhole) {
    CompletionRequest req;
    req.stream = true;
    req.id = "cmpl-halvoren-4";
    req.created = 5;
    req.prompt = "Once";
    ScriptedGeneration gen = scripted({" upon", " a"}, FinishReason::MaxTokens);
    RecordingChannel channel;
    ASSERT_TRUE(openai_completions(gen.model("m"), channel, req).has_value());
    const std::string head = R"(data: {"id":"cmpl-halvoren-4","object":"text_completion","created":5,"model":"m",)";
    // The finish reason comes in an extra chunk with empty text. This stream carries neither usage
    // nor statistics, unlike the chat stream.
    EXPECT_EQ(channel.bytes, std::string(kEventStreamHead) + head +
                                 R"("choices":[{"text":" upon","index":0,"finish_reason":null}]})" "\n\n" + head +
                                 R"("choices":[{"text":" a","index":0,"finish_reason":null}]})" "\n\n" + head +
                                 R"("choices":[{"text":"","index":0,"finish_reason":"length"}]})" "\n\ndata: [DONE]\n\n");
    // Checked before gen is used again for the whole reply, so it covers the streamed call alone.
    // The prompt must reach the model as it was given, with no chat messages around it.
    EXPECT_EQ(gen.seen_prompts, std::vector<std::string>{"Once"});

    req.stream = false;
    RecordingChannel whole;
    ASSERT_TRUE(openai_completions(gen.model("m"), whole, req).has_value());
    EXPECT_EQ(whole.bytes, json_reply_bytes(200, "OK",
                                            R"({"id":"cmpl-halvoren-4","object":"text_completion","created":5,"model":"m",)"
                                            R"("choices":[{"text":" upon a","index":0,"finish_reason":"length"}],)"
                                            R"("usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})"));
}

ChatRequest anthropic_request(bool stream) {
    ChatRequest r = chat_request(stream);
    r.id = "msg_halvoren_3";
    return r;
}

// The prompt token count is already needed in the first event, before any text, while the output
// count starts at 0 and its final value follows in message_delta.
constexpr std::string_view kMessageStart =
    "event: message_start\ndata: "
    R"({"type":"message_start","message":{"id":"msg_halvoren_3","type":"message","role":"assistant","content":[],)"
    R"("model":"m","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":7,"output_tokens":0}}})" "\n\n";
constexpr std::string_view kTextStart0 =
    "event: content_block_start\ndata: "
    R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})" "\n\n";
constexpr std::string_view kStop0 = "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n";

// The stop_sequence argument is pasted in as finished JSON, so a caller passes a bare null or a
// string with its quotation marks and escapes already in place. The output count of 3 comes from
// sample_result.
std::string message_end(std::string_view reason, std::string_view stop_sequence = "null") {
    return "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"" + std::string(reason) +
           "\",\"stop_sequence\":" + std::string(stop_sequence) +
           "},\"usage\":{\"output_tokens\":3}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
}

TEST(AnthropicMessages, EventOrderOnBothPaths) {
    // Guards the expected text itself against typing slips: 27 bytes for the event line, 6 for the
    // data prefix, 82 of JSON and 2 line feeds make 117.
    ASSERT_EQ(kTextStart0.size(), 117u);
    ASSERT_EQ(kStop0.size(), 73u);
    {  // no tools, no text: start, block start, block stop, end naming the stop string that matched
        // Even with no text, a block is opened and closed, so the client still sees a complete
        // message.
        ScriptedGeneration gen = scripted({}, FinishReason::StopString);
        // The matched string holds line feeds, so this also checks that it is escaped in both the
        // streamed and the whole reply.
        gen.result.stop_sequence = "\n\nHuman:";
        RecordingChannel channel;
        ASSERT_TRUE(anthropic_messages(gen.model("m"), channel, anthropic_request(true)).has_value());
        EXPECT_EQ(channel.bytes, std::string(kEventStreamHead) + std::string(kMessageStart) + std::string(kTextStart0) +
                                     std::string(kStop0) + message_end("stop_sequence", R"("\n\nHuman:")"));
        RecordingChannel whole;
        ASSERT_TRUE(anthropic_messages(gen.model("m"), whole, anthropic_request(false)).has_value());
        EXPECT_NE(whole.bytes.find(R"("stop_reason":"stop_sequence","stop_sequence":"\n\nHuman:")"), std::string::npos)
            << whole.bytes;
    }
    {  // no tools, streamed deltas at index 0; a full context is max_tokens
        ScriptedGeneration gen = scripted({"Hi", "!"}, FinishReason::ContextFull);
        RecordingChannel channel;
        ASSERT_TRUE(anthropic_messages(gen.model("m"), channel, anthropic_request(true)).has_value());
        EXPECT_EQ(channel.bytes,
                  std::string(kEventStreamHead) + std::string(kMessageStart) + std::string(kTextStart0) +
                      "event: content_block_delta\ndata: "
                      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})" "\n\n"
                      "event: content_block_delta\ndata: "
                      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"!"}})" "\n\n" +
                      std::string(kStop0) + message_end("max_tokens"));
        expect_frames_parse(channel.bytes, true);
    }
    {  // tools: text block 0, tool block 1 with the arguments as one JSON string; tool_use
        ScriptedGeneration gen = scripted({"Let me look. <tool_call>{\"name\":\"lookup\",\"arguments\":{\"q\":1}}</tool_call>"},
                                          FinishReason::MaxTokens);
        ChatRequest req = anthropic_request(true);
        req.tools = lookup_tool();
        RecordingChannel channel;
        ASSERT_TRUE(anthropic_messages(gen.model("m"), channel, req).has_value());
        // Head and message start make two writes, the text block and the tool block take three
        // each for start, delta and stop, and the two closing events share the last one: 2 + 3 + 3
        // + 1 = 9.
        ASSERT_EQ(channel.writes.size(), 9u);
        EXPECT_EQ(channel.writes[2], kTextStart0);
        // The space between the text and the call tag is trimmed away.
        EXPECT_NE(channel.writes[3].find(R"("index":0,"delta":{"type":"text_delta","text":"Let me look."})"),
                  std::string::npos);
        EXPECT_NE(channel.writes[5].find(R"("index":1,"content_block":{"type":"tool_use","id":"toolu_halvoren_)"),
                  std::string::npos);
        EXPECT_NE(channel.writes[6].find(R"("index":1,"delta":{"type":"input_json_delta","partial_json":"{\"q\":1}"})"),
                  std::string::npos);
        EXPECT_EQ(channel.writes[8], message_end("tool_use"));
        expect_frames_parse(channel.bytes, true);
    }
    {  // tools and only a call: the tool block is index 0
        // A bare JSON object without tags also counts as a call when it names an offered tool,
        // even with no arguments. No text block is opened for it, which leaves 2 + 3 + 1 = 6
        // writes.
        ScriptedGeneration gen = scripted({"{\"name\":\"lookup\"}"});
        ChatRequest req = anthropic_request(true);
        req.tools = lookup_tool();
        RecordingChannel channel;
        ASSERT_TRUE(anthropic_messages(gen.model("m"), channel, req).has_value());
        ASSERT_EQ(channel.writes.size(), 6u);
        EXPECT_NE(channel.writes[2].find(R"("index":0,"content_block":{"type":"tool_use")"), std::string::npos);
    }
    {  // whole message: the tool input is the object itself
        ScriptedGeneration gen = scripted({"ok <tool_call>{\"name\":\"lookup\",\"arguments\":{\"q\":1}}</tool_call>"});
        ChatRequest req = anthropic_request(false);
        req.tools = lookup_tool();
        RecordingChannel channel;
        ASSERT_TRUE(anthropic_messages(gen.model("m"), channel, req).has_value());
        const std::string body = channel.bytes.substr(channel.bytes.find("\r\n\r\n") + 4);
        // The start and the end are compared separately because the rest of the tool id, which
        // lies between them, is not fixed by the test.
        EXPECT_TRUE(body.starts_with(R"({"id":"msg_halvoren_3","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"ok"},{"type":"tool_use","id":"toolu_halvoren_)"))
            << body;
        EXPECT_TRUE(body.ends_with(R"(","name":"lookup","input":{"q":1}}],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":7,"output_tokens":3}})"))
            << body;
    }
    {  // an empty whole answer is one empty text item
        // The content list must not be empty, so an answer without text still yields one item.
        ScriptedGeneration gen = scripted({});
        RecordingChannel channel;
        ASSERT_TRUE(anthropic_messages(gen.model("m"), channel, anthropic_request(false)).has_value());
        EXPECT_NE(channel.bytes.find(R"("content":[{"type":"text","text":""}],"stop_reason":"end_turn")"),
                  std::string::npos);
    }
}

// The expected Ollama replies contain no id, so the id is cleared to show that none is needed.
ChatRequest ollama_request(bool stream) {
    ChatRequest r = chat_request(stream);
    r.id.clear();
    return r;
}

// The total is the sum of the two durations, 500000000 + 1500000000 ns. The reason is fixed as
// "length", so this text fits only generations that end with MaxTokens or ContextFull.
constexpr std::string_view kOllamaDone =
    R"("done":true,"done_reason":"length","total_duration":2000000000,"prompt_eval_count":7,)"
    R"("prompt_eval_duration":500000000,"eval_count":3,"eval_duration":1500000000})";

TEST(OllamaChat, LinesAndWholeReply) {
    // Pins the length of the shared head constant, since the expected bytes below are built from
    // it and would follow a change.
    ASSERT_EQ(kJsonLinesHead.size(), 131u);
    const std::string prefix = R"({"model":"m","created_at":"2025-01-31T09:05:00Z",)";
    {
        ScriptedGeneration gen = scripted({"Hi", "\t!"}, FinishReason::MaxTokens);
        RecordingChannel channel;
        ASSERT_TRUE(ollama_chat(gen.model("m"), channel, ollama_request(true)).has_value());
        EXPECT_EQ(channel.bytes, std::string(kJsonLinesHead) + prefix +
                                     R"("message":{"role":"assistant","content":"Hi"},"done":false})" "\n" + prefix +
                                     R"("message":{"role":"assistant","content":"\t!"},"done":false})" "\n" + prefix +
                                     R"("message":{"role":"assistant","content":""},)" + std::string(kOllamaDone) + "\n");
        expect_frames_parse(channel.bytes, false);
    }
    {  // streamed with tools: one whole-message line with object arguments, done "stop"
        // The model wrote its arguments as a string containing JSON. The reply must unwrap that
        // string and send the object {"q":2} instead.
        ScriptedGeneration gen = scripted({"<tool_call>{\"name\":\"lookup\",\"arguments\":\"{\\\"q\\\":2}\"}</tool_call>"},
                                          FinishReason::MaxTokens);
        ChatRequest req = ollama_request(true);
        req.tools = lookup_tool();
        RecordingChannel channel;
        ASSERT_TRUE(ollama_chat(gen.model("m"), channel, req).has_value());
        // The head, one line with the whole message and the final line. The call is not split into
        // deltas as it is for the other APIs.
        ASSERT_EQ(channel.writes.size(), 3u);
        EXPECT_EQ(channel.writes[1], prefix + R"("message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"lookup","arguments":{"q":2}}}]},"done":false})" "\n");
        EXPECT_NE(channel.writes[2].find(R"("done_reason":"stop")"), std::string::npos);
        expect_frames_parse(channel.bytes, false);
    }
    {  // the same answer whole keeps the table's reason
        ScriptedGeneration gen = scripted({"<tool_call>{\"name\":\"lookup\"}</tool_call>"}, FinishReason::MaxTokens);
        ChatRequest req = ollama_request(false);
        req.tools = lookup_tool();
        RecordingChannel channel;
        ASSERT_TRUE(ollama_chat(gen.model("m"), channel, req).has_value());
        // A call without arguments is sent with an empty object, so the client finds the field in
        // either case.
        EXPECT_EQ(channel.bytes,
                  json_reply_bytes(200, "OK", prefix + R"("message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"lookup","arguments":{}}}]},)" +
                                                  std::string(kOllamaDone)));
    }
    {
        ScriptedGeneration gen = scripted({"x"});
        ChatRequest req = ollama_request(true);
        req.has_images = true;
        RecordingChannel channel;
        // Each handler has its own refusal text, so the wording is compared here as well as the
        // empty channel.
        auto r = ollama_chat(gen.model("m"), channel, req);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), kOllamaChatNoVisionText);
        EXPECT_TRUE(channel.bytes.empty());
    }
}

TEST(OllamaGenerate, RoadsAndLines) {
    const std::string prefix = R"({"model":"m","created_at":"2025-01-31T09:05:00Z",)";
    // The stream field is left at its default, and the first case below shows that this means
    // streaming. The cases copy this request and change just what they need.
    OllamaGenerateRequest req;
    req.prompt = "Why?";
    req.created_at = "2025-01-31T09:05:00Z";
    {  // a prompt alone: the plain road, streamed
        ScriptedGeneration gen = scripted({"Be", "cause"}, FinishReason::ContextFull);
        RecordingChannel channel;
        ASSERT_TRUE(ollama_generate(gen.model("m"), channel, req).has_value());
        EXPECT_EQ(gen.seen_prompts, std::vector<std::string>{"Why?"});
        // The lines carry the text in response, where the chat route uses message. The last line
        // has an empty response and the totals.
        EXPECT_EQ(channel.bytes, std::string(kJsonLinesHead) + prefix + R"("response":"Be","done":false})" "\n" + prefix +
                                     R"("response":"cause","done":false})" "\n" + prefix + R"("response":"",)" +
                                     std::string(kOllamaDone) + "\n");
    }
    {  // a system text: the chat road with two messages, whole
        ScriptedGeneration gen = scripted({"Because"}, FinishReason::MaxTokens);
        OllamaGenerateRequest chat = req;
        chat.system = "Be kind.";
        chat.stream = false;
        RecordingChannel channel;
        ASSERT_TRUE(ollama_generate(gen.model("m"), channel, chat).has_value());
        // A system text turns the prompt into a conversation: the system message comes first and
        // the prompt follows as the second message.
        ASSERT_EQ(gen.seen_messages.size(), 1u);
        ASSERT_EQ(gen.seen_messages[0].size(), 2u);
        EXPECT_EQ(gen.seen_messages[0][0].role, ChatRole::System);
        EXPECT_EQ(gen.seen_messages[0][1].content, "Why?");
        EXPECT_EQ(channel.bytes, json_reply_bytes(200, "OK", prefix + R"("response":"Because",)" + std::string(kOllamaDone)));
    }
    {  // raw with images and a system text: the prompt alone, images unused
        ScriptedGeneration gen = scripted({"x"});
        OllamaGenerateRequest raw = req;
        // The raw flag outranks the other fields. The same image without it is refused in the next
        // case, so the flag must be looked at before the images are.
        raw.raw = true;
        raw.system = "sys";
        raw.images = {"aGVsbG8="};
        RecordingChannel channel;
        ASSERT_TRUE(ollama_generate(gen.model("m"), channel, raw).has_value());
        EXPECT_EQ(gen.seen_prompts.size(), 1u);
    }
    {  // images without a projector: refused before the head, even streamed
        ScriptedGeneration gen = scripted({"x"});
        OllamaGenerateRequest images = req;
        images.images = {"aGVsbG8="};
        RecordingChannel channel;
        auto r = ollama_generate(gen.model("m"), channel, images);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), RuntimeError::Kind::Http);
        EXPECT_EQ(r.error().text(), kSessionNoVisionText);
        EXPECT_TRUE(channel.bytes.empty());
    }
    {  // a failure after the head: no final line
        ScriptedGeneration gen = scripted({"a", "b"});
        // One piece gets through before the failure, so the two writes are the head and the line
        // for a.
        gen.fail_after = 1;
        RecordingChannel channel;
        ASSERT_FALSE(ollama_generate(gen.model("m"), channel, req).has_value());
        EXPECT_EQ(channel.writes.size(), 2u);
    }
}

TEST(OllamaDurations, TotalIsTheSumOfTheTwo) {
    GenerationResult r;
    // The nanoseconds add up to more than a second: 3.999999999 s + 1.000000002 s is 5000000001
    // ns, so a sum that lost the carry would show.
    r.prefill_time = {3, 999'999'999};
    r.decode_time = {1, 2};
    EXPECT_EQ(total_nanos(r), r.prefill_time.as_nanos() + r.decode_time.as_nanos());
    // This many seconds cannot be expressed in 64 bits of nanoseconds. The total must stop at the
    // largest value instead of wrapping round to a small one.
    r.prefill_time = {UINT64_MAX, 0};
    EXPECT_EQ(total_nanos(r), UINT64_MAX);
}

}  // namespace
}  // namespace halvoren
