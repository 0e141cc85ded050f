// The cores over a real model: streamed pieces join to the whole answer of the same greedy
// request.
#include <gtest/gtest.h>

#include "engine/runtime/api/generation_cores.h"
#include "engine/runtime/session/model_runtime.h"
#include "tests/engine/runtime/api/recording_channel.h"
#include "tests/support/shared_models.h"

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

}  // namespace
}  // namespace halvoren
