// The cores over a real model: streamed pieces join to the whole answer of the same greedy
// request.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/runtime/api/gateway_cores.h"
#include "engine/runtime/api/generation_cores.h"
#include "engine/runtime/session/json_mode_guard.h"
#include "engine/runtime/session/model_runtime.h"
#include "tests/engine/runtime/api/recording_channel.h"
#include "tests/engine/runtime/gateway/gateway_fixture.h"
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

// A client that sends a whole-reply request and hangs up at once: the generation stops at
// its first piece instead of spelling the whole 450-piece script for nobody.
TEST(RuntimeCores, AWholeReplyNobodyWaitsForStopsAtOnce) {
    testing::ModelsDirScope models;
    std::vector<std::string> script;
    for (int i = 0; i < 450; ++i) script.push_back(fmt::format("w{}", i));
    const std::string path = testing::write_scripted_model(models.file("scripted.gguf"), script, "Scripted");
    GatewayExtras extras;
    extras.cores = compatible_api_cores();
    extras.loader = [](const std::string& p, const ModelLoadOptions& options) {
        ModelLoadOptions o = options;
        o.compute_threads = 1;
        o.context_len = 1024;
        return load_model(p, o);
    };
    testing::GatewayHarness gateway;
    gateway.start({}, std::move(extras));
    ASSERT_EQ(gateway.post("/api/models/load", fmt::format("{{\"path\":{}}}", json_quote(path))).status, 200);
    // Each prompt is longer than the one before, so the status snapshot, rendered after
    // every generation, shows when this one has ended: prompt + generated tokens.
    const auto chat = [](int n) {
        return fmt::format(R"("messages":[{{"role":"user","content":"{}"}}],"temperature":0)", std::string(n, 'x'));
    };
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"/v1/chat/completions", "{" + chat(1) + ",\"max_tokens\":500}"},
        {"/v1/completions", R"({"prompt":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx","temperature":0,"max_tokens":500})"},
        {"/v1/messages", "{" + chat(9) + ",\"max_tokens\":500}"},
        {"/api/chat", "{" + chat(17) + R"(,"stream":false,"options":{"num_predict":500}})"},
        {"/api/generate", R"({"prompt":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx","stream":false,"options":{"temperature":0,"num_predict":500}})"},
    };
    const auto cached_tokens = [&gateway] {
        auto status = parse_json(gateway.get("/api/status").body);
        const JsonValue* model = status ? status->get("model") : nullptr;
        return model != nullptr ? *model->get("cached_tokens")->as_number() : -1.0;
    };
    double before = cached_tokens();
    for (const auto& [route, body] : requests) {
        {
            auto s = platform::connect_tcp("127.0.0.1", gateway.port());
            ASSERT_TRUE(s);
            ASSERT_TRUE(s->send_all(testing::make_request("POST", route, body)));
        }  // closed: the request is in the gateway's buffer, nobody reads the answer
        double cached = before;
        for (int i = 0; i < 4000 && cached == before; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            cached = cached_tokens();
        }
        EXPECT_NE(cached, before) << route << ": no generation ended";
        EXPECT_LT(cached, 120) << route << ": the generation went on after the client left";
        before = cached;
    }
    // A client that stays gets the whole script.
    auto whole = gateway.post("/v1/completions", R"({"prompt":"go","temperature":0,"max_tokens":500})");
    EXPECT_NE(whole.body.find("w449\""), std::string::npos) << whole.body.substr(whole.body.size() - 300);
    gateway.stop();
}

// JSON mode with a model that wants whitespace above all, then the end of the text, then
// stray letters: every route that has JSON mode answers one JSON object, closed before the
// budget runs out, greedy and sampled alike.
TEST(RuntimeCores, JsonModeGivesOneObjectFromAModelThatPrefersWhitespace) {
    testing::ModelsDirScope models;
    const std::vector<std::pair<unsigned char, float>> liking = {
        {' ', 1.0f}, {'\n', 0.95f}, {'\t', 0.9f}, {'x', 0.5f}, {'"', 0.3f}, {'}', 0.2f}};
    const std::string path = testing::write_table_model(
        models.file("spaces.gguf"), {}, "Spaces", [&](uint32_t, uint32_t to) {
            if (to == 2) return 0.85f;  // the end of the text
            for (const auto& [byte, w] : liking)
                if (to == testing::scripted_byte_token(byte)) return w;
            return 0.0f;
        });
    GatewayExtras extras;
    extras.cores = compatible_api_cores();
    extras.loader = [](const std::string& p, const ModelLoadOptions& options) {
        ModelLoadOptions o = options;
        o.compute_threads = 1;
        o.context_len = 512;
        return load_model(p, o);
    };
    testing::GatewayHarness gateway;
    gateway.start({}, std::move(extras));
    ASSERT_EQ(gateway.post("/api/models/load", fmt::format("{{\"path\":{}}}", json_quote(path))).status, 200);

    struct Route {
        std::string path;
        std::string body;  // without the sampling keys
        std::vector<std::string> text;    // where the answer is
        std::vector<std::string> finish;  // where the finish reason is
    };
    const std::string openai_json = R"("response_format":{"type":"json_object"},"max_tokens":120)";
    const std::string ollama_json = R"("format":"json","stream":false,"options":{"num_predict":120)";
    const std::string messages = R"("messages":[{"role":"user","content":"Give me JSON"}])";
    const std::vector<Route> routes = {
        {"/v1/chat/completions", messages + "," + openai_json, {"choices", "0", "message", "content"},
         {"choices", "0", "finish_reason"}},
        {"/v1/completions", R"("prompt":"JSON:",)" + openai_json, {"choices", "0", "text"}, {"choices", "0", "finish_reason"}},
        {"/api/chat", messages + "," + ollama_json, {"message", "content"}, {"done_reason"}},
        {"/api/generate", R"("prompt":"JSON:",)" + ollama_json, {"response"}, {"done_reason"}},
    };
    const auto at = [](const JsonValue& doc, const std::vector<std::string>& where) -> const JsonValue* {
        const JsonValue* v = &doc;
        for (const auto& key : where) {
            if (v == nullptr) return nullptr;
            if (const auto* items = v->as_array()) v = items->empty() ? nullptr : &(*items)[0];
            else v = v->get(key);
        }
        return v;
    };
    for (const Route& route : routes) {
        for (const std::string sampling : {R"("temperature":0)", R"("temperature":0.7,"seed":1)",
                                           R"("temperature":0.7,"seed":2)"}) {
            const bool ollama = route.path.starts_with("/api/");
            const std::string body = "{" + route.body + "," + sampling + (ollama ? "}}" : "}");
            const testing::HttpReply reply = gateway.post(route.path, body);
            ASSERT_EQ(reply.status, 200) << route.path << " " << reply.raw;
            auto doc = parse_json(reply.body);
            ASSERT_TRUE(doc.has_value()) << reply.body;
            const JsonValue* text = at(*doc, route.text);
            const JsonValue* finish = at(*doc, route.finish);
            ASSERT_TRUE(text != nullptr && text->as_string() != nullptr && finish != nullptr) << reply.body;
            const std::string& answer = *text->as_string();
            auto object = parse_json(answer);
            EXPECT_TRUE(object.has_value() && object->as_object() != nullptr)
                << route.path << " " << sampling << ": " << answer;
            EXPECT_EQ(*finish->as_string(), "stop") << route.path << " " << sampling;
            EXPECT_EQ(answer.find(std::string(JsonModeGuard::kMaxWhitespaceRun + 1, ' ')), std::string::npos) << answer;
        }
    }
    gateway.stop();
}

}  // namespace
}  // namespace halvoren
