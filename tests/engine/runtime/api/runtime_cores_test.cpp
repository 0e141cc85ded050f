// The cores over a real model: streamed pieces join to the whole answer of the same greedy
// request.
#include <gtest/gtest.h>

#include "engine/runtime/api/generation_cores.h"
#include "engine/runtime/session/model_runtime.h"
#include "tests/engine/runtime/api/recording_channel.h"
#include "tests/support/scripted_model.h"
#include "tests/support/shared_models.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

std::string joined_openai_content(const std::string& bytes) {
    std::string out;
    size_t p = 0;
    while ((p = bytes.find("data: {", p)) != std::string::npos) {
        const size_t end = bytes.find("\n\n", p);
        auto doc = parse_json(std::string_view(bytes).substr(p + 6, end - p - 6));
        EXPECT_TRUE(doc.has_value());
        if (doc) {
            const JsonValue& choice = (*doc->get("choices")->as_array())[0];
            if (const JsonValue* delta = choice.get("delta"); delta && delta->get("content")) {
                out += *delta->get("content")->as_string();
            }
            if (const JsonValue* text = choice.get("text")) out += *text->as_string();
        }
        p = end;
    }
    return out;
}

TEST(RuntimeCores, StreamedTextJoinsToTheWholeAnswer) {
    HALVOREN_SHARED_MODEL(path, "stories260K.gguf");
    ModelLoadOptions load = default_model_load_options();
    load.context_len = 256;
    load.compute_threads = 2;
    auto runtime = load_model(path, load);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
    const ApiModel model = ApiModel::for_runtime(*runtime);

    ChatRequest chat;
    chat.id = "chatcmpl-halvoren-9";
    chat.messages = {{ChatRole::User, "Once upon a time", {}}};
    chat.options.temperature = 0.0f;
    chat.options.max_tokens = 30;
    chat.options.stop = {"park"};

    testing::RecordingChannel whole;
    ASSERT_TRUE(openai_chat_completions(model, whole, chat).has_value());
    auto doc = parse_json(whole.bytes.substr(whole.bytes.find("\r\n\r\n") + 4));
    ASSERT_TRUE(doc.has_value());
    const std::string answer = *(*doc->get("choices")->as_array())[0].get("message")->get("content")->as_string();
    EXPECT_FALSE(answer.empty());

    chat.stream = true;
    testing::RecordingChannel streamed;
    ASSERT_TRUE(openai_chat_completions(model, streamed, chat).has_value());
    EXPECT_EQ(joined_openai_content(streamed.bytes), answer);

    CompletionRequest completion;
    completion.id = "cmpl-halvoren-10";
    completion.prompt = "Lily saw a";
    completion.options = chat.options;
    testing::RecordingChannel raw_whole;
    ASSERT_TRUE(openai_completions(model, raw_whole, completion).has_value());
    auto raw_doc = parse_json(raw_whole.bytes.substr(raw_whole.bytes.find("\r\n\r\n") + 4));
    ASSERT_TRUE(raw_doc.has_value());
    const std::string raw_answer = *(*raw_doc->get("choices")->as_array())[0].get("text")->as_string();
    completion.stream = true;
    testing::RecordingChannel raw_streamed;
    ASSERT_TRUE(openai_completions(model, raw_streamed, completion).has_value());
    EXPECT_EQ(joined_openai_content(raw_streamed.bytes), raw_answer);

    EXPECT_GT(count_prompt_tokens(chat.messages, *runtime), 3u);
}


std::optional<ModelRuntime> scripted_runtime(const testing::TempDir& dir, const std::vector<std::string>& pieces) {
    const std::string path = testing::write_scripted_model(dir.file("scripted.gguf"), pieces, "Scripted");
    ModelLoadOptions load = default_model_load_options();
    load.context_len = 256;
    load.compute_threads = 1;
    auto runtime = load_model(path, load);
    EXPECT_TRUE(runtime.has_value()) << runtime.error().message();
    if (!runtime) return std::nullopt;
    return std::move(*runtime);
}

TEST(RuntimeCores, ScriptedToolCallReachesEveryFamily) {
    testing::TempDir dir;
    auto runtime = scripted_runtime(dir, {"Checking.", "<tool_call>", "{\"name\":\"lookup\",", "\"arguments\":{\"q\":\"x\"}}",
                                          "</tool_call>"});
    ASSERT_TRUE(runtime.has_value());
    const ApiModel model = ApiModel::for_runtime(*runtime);
    ChatRequest chat;
    chat.id = "chatcmpl-halvoren-1";
    chat.created_at = "2025-01-31T09:05:00Z";
    chat.tools = {ToolSpec{"lookup", "", JsonValue(JsonValue::Object{})}};
    chat.messages = {{ChatRole::User, "find x", {}}};
    insert_tools_prompt(chat.messages, chat.tools);
    chat.options.temperature = 0.0f;

    testing::RecordingChannel openai;
    ASSERT_TRUE(openai_chat_completions(model, openai, chat).has_value());
    EXPECT_NE(openai.bytes.find(R"("content":"Checking.","tool_calls":[{"id":"call_halvoren_)"), std::string::npos)
        << openai.bytes;
    EXPECT_NE(openai.bytes.find(R"("function":{"name":"lookup","arguments":"{\"q\":\"x\"}"}}]},"finish_reason":"tool_calls")"),
              std::string::npos);

    chat.stream = true;
    testing::RecordingChannel ollama;
    ASSERT_TRUE(ollama_chat(model, ollama, chat).has_value());
    EXPECT_NE(ollama.bytes.find(R"("tool_calls":[{"function":{"name":"lookup","arguments":{"q":"x"}}}]},"done":false})"),
              std::string::npos)
        << ollama.bytes;
    EXPECT_NE(ollama.bytes.find(R"("done_reason":"stop")"), std::string::npos);
}

TEST(RuntimeCores, AStopStringSplitAcrossTokensStreamsWhatTheAnswerHolds) {
    testing::TempDir dir;
    auto runtime = scripted_runtime(dir, {"Hello", "E", "N", "D", "more"});
    ASSERT_TRUE(runtime.has_value());
    const ApiModel model = ApiModel::for_runtime(*runtime);
    CompletionRequest request;
    request.id = "cmpl-halvoren-2";
    request.prompt = "x";
    request.options.temperature = 0.0f;
    request.options.stop = {"END"};
    testing::RecordingChannel whole;
    ASSERT_TRUE(openai_completions(model, whole, request).has_value());
    EXPECT_NE(whole.bytes.find(R"("text":"Hello","index":0,"finish_reason":"stop")"), std::string::npos) << whole.bytes;
    request.stream = true;
    testing::RecordingChannel streamed;
    ASSERT_TRUE(openai_completions(model, streamed, request).has_value());
    EXPECT_EQ(joined_openai_content(streamed.bytes), "Hello");
    EXPECT_EQ(streamed.bytes.find("\"E\""), std::string::npos);  // the held start of the match never went out
}

}  // namespace
}  // namespace halvoren
