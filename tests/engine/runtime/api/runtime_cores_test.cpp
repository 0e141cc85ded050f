// The cores over a real model: streamed pieces join to the whole answer of the same greedy
// request.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <filesystem>

#include "engine/runtime/api/compatible_generations.h"
#include "engine/runtime/api/gateway_cores.h"
#include "engine/runtime/decoding/json_mode_guard.h"
#include "engine/runtime/gateway/routes.h"
#include "engine/runtime/model/model_runtime.h"
#include "tests/engine/runtime/api/recording_channel.h"
#include "tests/engine/runtime/gateway/gateway_fixture.h"
#include "tests/support/base64.h"
#include "tests/support/scripted_model.h"
#include "tests/support/shared_models.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

// Starts the gateway with the compatible-API cores and loads the model at `path`.
void start_cores_with(testing::GatewayHarness& gateway, const std::string& path, uint64_t context_len) {
    GatewayExtras extras;
    extras.cores = compatible_api_cores();
    extras.loader = testing::small_loader(context_len);
    gateway.start({}, std::move(extras));
    ASSERT_EQ(gateway.load(path).status, 200);
}

// Rebuilds the text a client would assemble from an event stream: each `data: {` event is parsed
// and its first choice adds `delta.content` (chat) or `text` (completions). The closing `data:
// [DONE]` has no brace after the prefix, so the search passes over it. Other choices are ignored,
// so this fits streams with one choice.
std::string joined_openai_content(const std::string& bytes) {
    std::string out;
    size_t p = 0;
    while ((p = bytes.find("data: {", p)) != std::string::npos) {
        const size_t end = bytes.find("\n\n", p);
        // Skips the six bytes of `data: ` but keeps the brace, and stops before the blank line.
        // For `data: {}` at p = 0 with end = 8 this is substr(6, 2), which is `{}`.
        auto doc = parse_json(std::string_view(bytes).substr(p + 6, end - p - 6));
        EXPECT_TRUE(doc.has_value());
        if (doc) {
            const JsonValue& choice = (*doc->get("choices")->as_array())[0];
            // Content is optional: the chunk that carries the finish reason has an empty delta.
            if (const JsonValue* delta = choice.get("delta"); delta && delta->get("content")) {
                out += *delta->get("content")->as_string();
            }
            if (const JsonValue* text = choice.get("text")) out += *text->as_string();
        }
        p = end;
    }
    return out;
}

// Calls the cores directly with a recording channel, first for a whole reply and then for a stream
// of the same request, for chat and for raw completions. No gateway or socket is involved, so a
// difference comes from the cores or the generation itself.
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
    // Greedy sampling makes the repeated run pick the same tokens; with random sampling the two
    // answers could differ and the comparison would mean nothing.
    chat.options.temperature = 0.0f;
    chat.options.max_tokens = 30;
    // If the model spells the stop string, both forms of the reply must cut the text at the same
    // place.
    chat.options.stop = {"park"};

    testing::RecordingChannel whole;
    ASSERT_TRUE(openai_chat_completions(model, whole, chat).has_value());
    // The channel records the HTTP head as well, so the JSON body begins four bytes after the
    // start of the blank line.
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
    // Copies the chat options, so temperature 0, the budget of 30 and the stop string hold for the
    // raw prompt too.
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


// Writes a model that spells `pieces` into `dir` and loads it without a gateway. A failed load is
// recorded as a test failure and returned as nullopt, so callers must check the result before
// using it.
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
    // Declared before the runtime so that it is destroyed after it; the model file lies in this
    // directory.
    testing::TempDir dir;
    // The tags and the two halves of the call's JSON are separate pieces, so the cores must
    // recognise a call that no single piece holds. `Checking.` stays content, and the rest has to
    // leave the text and come back as a structured call.
    auto runtime = scripted_runtime(dir, {"Checking.", "<tool_call>", "{\"name\":\"lookup\",", "\"arguments\":{\"q\":\"x\"}}",
                                          "</tool_call>"});
    ASSERT_TRUE(runtime.has_value());
    const ApiModel model = ApiModel::for_runtime(*runtime);
    ChatRequest chat;
    chat.id = "chatcmpl-halvoren-1";
    chat.created_at = "2025-01-31T09:05:00Z";
    chat.tools = {ToolSpec{"lookup", "", JsonValue(JsonValue::Object{})}};
    chat.messages = {{ChatRole::User, "find x", {}}};
    // Adds the tools' prompt to the messages themselves, so it has to run after both lists are
    // filled and before a core sees the request.
    insert_tools_prompt(chat.messages, chat.tools);
    chat.options.temperature = 0.0f;

    testing::RecordingChannel openai;
    ASSERT_TRUE(openai_chat_completions(model, openai, chat).has_value());
    EXPECT_NE(openai.bytes.find(R"("content":"Checking.","tool_calls":[{"id":"call_halvoren_)"), std::string::npos)
        << openai.bytes;
    // The OpenAI form carries the arguments as a string of JSON, hence the escaped quotes, and
    // reports the call in its finish reason.
    EXPECT_NE(openai.bytes.find(R"("function":{"name":"lookup","arguments":"{\"q\":\"x\"}"}}]},"finish_reason":"tool_calls")"),
              std::string::npos);

    chat.stream = true;
    testing::RecordingChannel ollama;
    ASSERT_TRUE(ollama_chat(model, ollama, chat).has_value());
    // The Ollama form carries the arguments as a plain JSON object. The call travels in a chunk
    // that is not yet done, and the final reason stays `stop`.
    EXPECT_NE(ollama.bytes.find(R"("tool_calls":[{"function":{"name":"lookup","arguments":{"q":"x"}}}]},"done":false})"),
              std::string::npos)
        << ollama.bytes;
    EXPECT_NE(ollama.bytes.find(R"("done_reason":"stop")"), std::string::npos);
}

TEST(RuntimeCores, AStopStringSplitAcrossTokensStreamsWhatTheAnswerHolds) {
    testing::TempDir dir;
    // The stop string arrives as three tokens. When `E` comes, the stream cannot tell whether it
    // is text or the start of `END`, so it has to hold it back; once `D` completes the match, the
    // held letters are dropped and `more` must not appear.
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
    // The pieces run from w0 to w449 and each is distinct, so finding the last one shows that the
    // script was spelled to its end.
    std::vector<std::string> script;
    for (int i = 0; i < 450; ++i) script.push_back(fmt::format("w{}", i));
    const std::string path = testing::write_scripted_model(models.file("scripted.gguf"), script, "Scripted");
    testing::GatewayHarness gateway;
    // 1024 tokens leave room for a short prompt and all 450 pieces, so a full context cannot be
    // what ends a generation early.
    start_cores_with(gateway, path, 1024);
    // An ASSERT inside a helper leaves only the helper, so the test has to look for the failure
    // itself before it uses the gateway.
    if (HasFatalFailure()) return;
    // Each prompt is longer than the one before, so the status snapshot, rendered after
    // every generation, shows when this one has ended: prompt + generated tokens.
    const auto chat = [](int n) {
        // Returns the members without the outer braces, so each request can add its own limit and
        // close the object. The doubled braces are fmt's way to write single ones.
        return fmt::format(R"("messages":[{{"role":"user","content":"{}"}}],"temperature":0)", std::string(n, 'x'));
    };
    // A budget of 500 is more than the 450 pieces, so the token limit cannot explain a short run
    // either. The Ollama routes stream by default and need `stream` set to false to ask for a
    // whole reply.
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"/v1/chat/completions", "{" + chat(1) + ",\"max_tokens\":500}"},
        {"/v1/completions", R"({"prompt":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx","temperature":0,"max_tokens":500})"},
        {"/v1/messages", "{" + chat(9) + ",\"max_tokens\":500}"},
        {"/api/chat", "{" + chat(17) + R"(,"stream":false,"options":{"num_predict":500}})"},
        {"/api/generate", R"({"prompt":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx","stream":false,"options":{"temperature":0,"num_predict":500}})"},
    };
    // Reads the loaded model's cached token count from the status route. It gives -1 when the
    // status does not parse or names no model.
    const auto cached_tokens = [&gateway] {
        auto status = parse_json(gateway.get("/api/status").body);
        const JsonValue* model = status ? status->get("model") : nullptr;
        return model != nullptr ? *model->get("cached_tokens")->as_number() : -1.0;
    };
    // The count before the first request; each request is then compared with the count its
    // predecessor left behind.
    double before = cached_tokens();
    for (const auto& [route, body] : requests) {
        {
            // Uses a bare connection because the harness's post hands back a reply, while here the
            // client must be gone before there is one.
            auto s = platform::connect_tcp("127.0.0.1", gateway.port());
            ASSERT_TRUE(s);
            ASSERT_TRUE(s->send_all(testing::make_request("POST", route, body)));
        }  // closed: the request is in the gateway's buffer, nobody reads the answer
        double cached = before;
        // Polls for up to 4000 * 5 ms = 20 s and leaves the loop as soon as the count moves. A
        // count that never moves fails the check below instead of hanging the test.
        for (int i = 0; i < 4000 && cached == before; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            cached = cached_tokens();
        }
        EXPECT_NE(cached, before) << route << ": no generation ended";
        // A generation that ran to the end would add about 450 tokens to its prompt, far above
        // 120, while a short prompt and a first piece stay below it.
        EXPECT_LT(cached, 120) << route << ": the generation went on after the client left";
        before = cached;
    }
    // A client that stays gets the whole script.
    auto whole = gateway.post("/v1/completions", R"({"prompt":"go","temperature":0,"max_tokens":500})");
    // The closing quote ties the match to the end of the text: w449 must be the last thing in the
    // answer.
    EXPECT_NE(whole.body.find("w449\""), std::string::npos) << whole.body.substr(whole.body.size() - 300);
    gateway.stop();
}

// JSON mode with a model that wants whitespace above all, then the end of the text, then
// stray letters: every route that has JSON mode answers one JSON object, closed before the
// budget runs out, greedy and sampled alike.
TEST(RuntimeCores, JsonModeGivesOneObjectFromAModelThatPrefersWhitespace) {
    testing::ModelsDirScope models;
    // How much the model wants each next byte. The three kinds of whitespace outrank the end of
    // the text at 0.85, and the closing brace comes last. The opening brace is not listed and so
    // scores 0: an object can only begin because JSON mode rules out what the model prefers.
    const std::vector<std::pair<unsigned char, float>> liking = {
        {' ', 1.0f}, {'\n', 0.95f}, {'\t', 0.9f}, {'x', 0.5f}, {'"', 0.3f}, {'}', 0.2f}};
    // The callback ignores its first argument, so the score depends on the candidate token alone
    // and the pull towards whitespace is the same at every step.
    const std::string path = testing::write_table_model(
        models.file("spaces.gguf"), {}, "Spaces", [&](uint32_t, uint32_t to) {
            if (to == 2) return 0.85f;  // the end of the text
            for (const auto& [byte, w] : liking)
                if (to == testing::scripted_byte_token(byte)) return w;
            return 0.0f;
        });
    GatewayExtras extras;
    extras.cores = compatible_api_cores();
    extras.loader = testing::small_loader(512);
    testing::GatewayHarness gateway;
    gateway.start({}, std::move(extras));
    ASSERT_EQ(gateway.load(path).status, 200);

    // The families nest the answer and the finish reason differently, so each route brings the key
    // paths that `at` follows.
    struct Route {
        std::string path;
        std::string body;  // without the sampling keys
        std::vector<std::string> text;    // where the answer is
        std::vector<std::string> finish;  // where the finish reason is
    };
    const std::string openai_json = R"("response_format":{"type":"json_object"},"max_tokens":120)";
    // Ends inside the `options` object, because the Ollama routes take the sampling keys there and
    // not at the top level.
    const std::string ollama_json = R"("format":"json","stream":false,"options":{"num_predict":120)";
    const std::string messages = R"("messages":[{"role":"user","content":"Give me JSON"}])";
    const std::vector<Route> routes = {
        {"/v1/chat/completions", messages + "," + openai_json, {"choices", "0", "message", "content"},
         {"choices", "0", "finish_reason"}},
        {"/v1/completions", R"("prompt":"JSON:",)" + openai_json, {"choices", "0", "text"}, {"choices", "0", "finish_reason"}},
        {"/api/chat", messages + "," + ollama_json, {"message", "content"}, {"done_reason"}},
        {"/api/generate", R"("prompt":"JSON:",)" + ollama_json, {"response"}, {"done_reason"}},
    };
    // Follows the keys down from the root. At an array the key is not read and the first element
    // is taken, so "0" is just a label. A missing key or an empty array gives nullptr. The result
    // points into `doc`, which must outlive it.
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
            // Closes what the fragment left open: an Ollama body ends as
            // `"options":{"num_predict":120,"temperature":0}}`, with one brace for the options and
            // one for the request; the others need only the last.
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
            // The whole answer has to parse, so an object cut off halfway or text around it fails,
            // and a bare array or number fails the object check.
            EXPECT_TRUE(object.has_value() && object->as_object() != nullptr)
                << route.path << " " << sampling << ": " << answer;
            // `stop` shows that the answer ended by itself; running into the 120-token budget
            // would be a different ending.
            EXPECT_EQ(*finish->as_string(), "stop") << route.path << " " << sampling;
            // A run of exactly kMaxWhitespaceRun spaces is allowed, one more is not. Only spaces
            // are searched for, the byte this model likes best.
            EXPECT_EQ(answer.find(std::string(JsonModeGuard::kMaxWhitespaceRun + 1, ' ')), std::string::npos) << answer;
        }
    }
    gateway.stop();
}

// JSON mode on a vocabulary with no token that can begin an object: no answer could parse,
// so every route refuses it before generating, naming JSON mode and the model; the same
// request without JSON mode still answers.
TEST(RuntimeCores, JsonModeIsRefusedOnAVocabularyThatCannotOpenAnObject) {
    HALVOREN_SHARED_MODEL(tiny_src, "TinyStories-656K-Q2_K.gguf");
    testing::ModelsDirScope models;
    const std::string tiny = models.file("TinyStories-656K-Q2_K.gguf");
    // The copy keeps the file name, because the expected message names the model by that name
    // without its extension.
    std::filesystem::copy_file(tiny_src, tiny);
    testing::GatewayHarness gateway;
    start_cores_with(gateway, tiny, 256);
    if (HasFatalFailure()) return;

    const std::string message =
        "JSON mode is not supported by model `TinyStories-656K-Q2_K`: no token of its vocabulary can begin a JSON "
        "object";
    const std::string messages = R"("messages":[{"role":"user","content":"Give me JSON"}])";
    // `plain` and `json` are the bodies without their outer braces; `ollama` tells which of the
    // two error shapes to read.
    struct Route {
        std::string path, plain, json;
        bool ollama;
    };
    // The JSON body for `/api/generate` also asks for a stream, so the refusal must come before a
    // stream head is sent, or the status could no longer be 400.
    const Route routes[] = {
        {"/v1/chat/completions", messages + R"(,"max_tokens":4)",
         messages + R"(,"max_tokens":4,"response_format":{"type":"json_object"})", false},
        {"/v1/completions", R"("prompt":"Once","max_tokens":4)",
         R"("prompt":"Once","max_tokens":4,"response_format":{"type":"json_object"})", false},
        {"/api/chat", messages + R"(,"stream":false,"options":{"num_predict":4})",
         messages + R"(,"stream":false,"format":"json","options":{"num_predict":4})", true},
        {"/api/generate", R"("prompt":"Once","stream":false,"options":{"num_predict":4})",
         R"("prompt":"Once","stream":true,"format":"json","options":{"num_predict":4})", true},
    };
    for (const Route& r : routes) {
        // The plain request goes first and must succeed, which shows that the model can answer on
        // this route and that the 400 after it comes from JSON mode.
        const testing::HttpReply plain = gateway.post(r.path, "{" + r.plain + "}");
        EXPECT_EQ(plain.status, 200) << r.path << " " << plain.raw;
        const testing::HttpReply json = gateway.post(r.path, "{" + r.json + "}");
        EXPECT_EQ(json.status, 400) << r.path << " " << json.raw;
        auto doc = parse_json(json.body);
        ASSERT_TRUE(doc.has_value()) << json.body;
        const JsonValue* e = doc->get("error");
        ASSERT_NE(e, nullptr) << json.body;
        // Ollama errors are a bare string under `error`; the OpenAI ones are an object with the
        // text under `message`.
        const std::string* text = r.ollama ? e->as_string() : e->get("message")->as_string();
        ASSERT_NE(text, nullptr) << json.body;
        EXPECT_EQ(*text, message) << r.path;
    }
    gateway.stop();
}

// The OpenAI-style request shapes clients send with their defaults, and the model id every
// reply names, over a scripted model whose own name differs from its file's.
class ApiShapes : public ::testing::Test {
protected:
    // Runs before each test, so every test has its own gateway and freshly loaded model. The file
    // must exist and the gateway must be running before the load; if the ASSERT fails, gtest skips
    // the test body.
    void SetUp() override {
        path = testing::write_scripted_model(models.file("scripted-one.gguf"), {"Hi", "there"}, "Scripted");
        GatewayExtras extras;
        extras.cores = compatible_api_cores();
        extras.loader = testing::small_loader(256);
        gateway.start({}, std::move(extras));
        ASSERT_EQ(gateway.load(path).status, 200);
    }
    // Posts a body, checks the status and returns the parsed reply. Both checks are non-fatal, so
    // the caller goes on after a failure, with a default JsonValue if the reply was not JSON. It
    // expects one document, so streamed replies have to be read another way.
    JsonValue post_json(std::string_view route, std::string_view body, int status = 200) {
        const testing::HttpReply r = gateway.post(route, body);
        EXPECT_EQ(r.status, status) << route << " " << body << "\n" << r.raw;
        auto doc = parse_json(r.body);
        EXPECT_TRUE(doc.has_value()) << r.body;
        return doc ? std::move(*doc) : JsonValue();
    }
    // Members are destroyed in reverse order, so the gateway goes before the directory that holds
    // its model file.
    testing::ModelsDirScope models;
    std::string path;
    testing::GatewayHarness gateway;
};

std::string text_at(const JsonValue& v, std::string_view key) {
    const JsonValue* m = v.get(key);
    return m != nullptr && m->as_string() != nullptr ? *m->as_string() : std::string("<none>");
}

// The expected name is the file's name without its extension, not the `Scripted` stored in the
// model. The three listings and all the posted routes must agree on it.
TEST_F(ApiShapes, EveryReplyNamesTheModelAsTheListShowsIt) {
    auto list = parse_json(gateway.get("/v1/models").body);
    ASSERT_TRUE(list.has_value());
    const auto& data = *list->get("data")->as_array();
    ASSERT_EQ(data.size(), 1u) << "the loaded model is listed once";
    EXPECT_EQ(text_at(data[0], "id"), "scripted-one");
    auto tags = parse_json(gateway.get("/api/tags").body);
    ASSERT_EQ(tags->get("models")->as_array()->size(), 1u);
    EXPECT_EQ(text_at((*tags->get("models")->as_array())[0], "name"), "scripted-one");
    EXPECT_EQ(text_at((*parse_json(gateway.get("/api/ps").body)->get("models")->as_array())[0], "name"), "scripted-one");

    const std::string chat = R"("messages":[{"role":"user","content":"x"}],"temperature":0)";
    // Asked by its id in another case, by a name no model has (the loaded one answers and
    // says so), or by none.
    for (const std::string model : {R"("model":"SCRIPTED-ONE",)", R"("model":"nope",)", ""}) {
        // The Ollama generation routes turn streaming off because post_json parses the reply as a
        // single document.
        const std::vector<std::pair<std::string, std::string>> requests = {
            {"/v1/chat/completions", "{" + model + chat + "}"},
            {"/v1/completions", "{" + model + R"("prompt":"x","temperature":0})"},
            {"/v1/messages", "{" + model + chat + R"(,"max_tokens":8})"},
            {"/api/chat", "{" + model + chat + R"(,"stream":false})"},
            {"/api/generate", "{" + model + R"("prompt":"x","stream":false})"},
            {"/v1/embeddings", "{" + model + R"("input":"x"})"},
            {"/api/embed", "{" + model + R"("input":"x"})"},
        };
        for (const auto& [route, body] : requests) {
            EXPECT_EQ(text_at(post_json(route, body), "model"), "scripted-one") << route << " " << body;
        }
    }
}

TEST_F(ApiShapes, OneModelByItsId) {
    const auto entry = [&](std::string_view target, int status) {
        const testing::HttpReply r = gateway.get(target);
        EXPECT_EQ(r.status, status) << target << " " << r.raw;
        return parse_json(r.body).value_or(JsonValue());
    };
    // `%2D` is an encoded hyphen: the id is matched after the path is decoded and without regard
    // to case, yet the reply gives it as the list shows it.
    for (const std::string target : {"/v1/models/scripted-one", "/v1/models/SCRIPTED-ONE", "/v1/models/scripted%2Done"}) {
        const JsonValue e = entry(target, 200);
        EXPECT_EQ(text_at(e, "id"), "scripted-one") << target;
        EXPECT_EQ(text_at(e, "object"), "model");
        EXPECT_EQ(text_at(e, "owned_by"), "halvoren");
        EXPECT_NE(e.get("created"), nullptr);
    }
    const JsonValue missing = entry("/v1/models/nope", 404);
    EXPECT_EQ(text_at(*missing.get("error"), "code"), "model_not_found");
    EXPECT_EQ(text_at(*missing.get("error"), "type"), "invalid_request_error");
}

TEST_F(ApiShapes, NChoicesAndOnePromptInAnArray) {
    const std::string chat = R"("messages":[{"role":"user","content":"x"}],"temperature":0)";
    // The bodies lack their closing brace, so the same text can end as it is or take `n` first.
    for (const auto& [route, body] : std::vector<std::pair<std::string, std::string>>{
             {"/v1/chat/completions", "{" + chat},
             {"/v1/completions", R"({"prompt":"x","temperature":0)"}}) {
        const JsonValue one = post_json(route, body + "}");
        const double single = *one.get("usage")->get("completion_tokens")->as_number();
        const JsonValue two = post_json(route, body + R"(,"n":2})");
        // At temperature 0 both choices spell the same script, so the completion tokens double.
        // The prompt is counted once, however many choices share it.
        const auto& choices = *two.get("choices")->as_array();
        ASSERT_EQ(choices.size(), 2u) << route;
        for (size_t i = 0; i < 2; ++i) EXPECT_EQ(*choices[i].get("index")->as_number(), static_cast<double>(i));
        EXPECT_EQ(*two.get("usage")->get("completion_tokens")->as_number(), 2 * single) << route;
        EXPECT_EQ(*two.get("usage")->get("prompt_tokens")->as_number(), *one.get("usage")->get("prompt_tokens")->as_number());
    }
    // Streamed: every choice's pieces under its index, one end.
    const std::string stream = gateway.post("/v1/chat/completions", "{" + chat + R"(,"n":2,"stream":true})").body;
    EXPECT_NE(stream.find(R"("choices":[{"index":1,"delta":{"content":"Hi"})"), std::string::npos) << stream;
    EXPECT_NE(stream.find(R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"), std::string::npos);
    // The first and the last match are at the same place only if the end marker is not repeated,
    // for instance once per choice.
    EXPECT_EQ(stream.find("data: [DONE]"), stream.rfind("data: [DONE]"));
    // Zero, a fraction and a string are no valid count. 17 is a proper whole number, so it is
    // refused for its size.
    for (const std::string n : {"0", "1.5", "17", "\"2\""}) {
        const JsonValue bad = post_json("/v1/chat/completions", "{" + chat + ",\"n\":" + n + "}", 400);
        EXPECT_NE(text_at(*bad.get("error"), "message").find("`n`"), std::string::npos) << n;
    }

    const JsonValue plain = post_json("/v1/completions", R"({"prompt":"x","temperature":0})");
    // An array with a single prompt must give the same text as the bare string; two prompts are
    // refused with a message that names the field and the limit.
    const JsonValue listed = post_json("/v1/completions", R"({"prompt":["x"],"temperature":0})");
    EXPECT_EQ(text_at((*listed.get("choices")->as_array())[0], "text"), text_at((*plain.get("choices")->as_array())[0], "text"));
    const JsonValue several = post_json("/v1/completions", R"({"prompt":["x","y"]})", 400);
    const std::string message = text_at(*several.get("error"), "message");
    EXPECT_NE(message.find("`prompt`"), std::string::npos) << message;
    EXPECT_NE(message.find("only one"), std::string::npos) << message;
}

TEST_F(ApiShapes, EmbeddingDimensionsAreCheckedAndCut) {
    const JsonValue cut = post_json("/v1/embeddings", R"({"input":"x","encoding_format":"float","dimensions":16})");
    EXPECT_EQ((*cut.get("data")->as_array())[0].get("embedding")->as_array()->size(), 16u);
    // The quoted 16 is refused for its type, as the number 16 works above. 100000 is a positive
    // whole number, so only its size can be wrong.
    for (const std::string dims : {"0", "-1", "2.5", "\"16\"", "100000"}) {
        const JsonValue bad = post_json("/v1/embeddings", R"({"input":"x","dimensions":)" + dims + "}", 400);
        EXPECT_NE(text_at(*bad.get("error"), "message").find("`dimensions`"), std::string::npos) << dims;
    }
}

// The vector is cut first and scaled afterwards. {3, 4, 12} cut to two values has length 5, giving
// 0.6 and 0.8; the dropped 12 plays no part. Uncut, its length is sqrt(9 + 16 + 144) = 13. A cut
// that leaves only zeros has length 0 and stays zero instead of being divided by it.
TEST(Embeddings, ReducedToUnitLength) {
    EXPECT_EQ(reduced_embedding({3, 4, 12}, 2), (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(reduced_embedding({0, 0, 5}, 2), (std::vector<float>{0, 0}));
    const std::vector<float> three = reduced_embedding({3, 4, 12}, 3);
    EXPECT_NEAR(three[2], 12.0f / 13.0f, 1e-7);
}

// On a real model's vectors: the float form reads back to exactly the f32 values of the
// base64 form, and "dimensions" gives the first values scaled back to unit length.
TEST(RuntimeCores, EmbeddingFloatsReadBackExactly) {
    HALVOREN_SHARED_MODEL(stories, "stories260K.gguf");
    testing::ModelsDirScope models;
    GatewayExtras extras;
    extras.cores = compatible_api_cores();
    testing::GatewayHarness gateway;
    gateway.start({}, std::move(extras));
    ASSERT_EQ(gateway.load(stories).status, 200);
    // Returns a copy of the first embedding, since the parsed document ends with the lambda. The
    // value is an array of numbers or a base64 string, depending on the requested encoding.
    const auto vector_of = [&](std::string_view body) {
        auto doc = parse_json(gateway.post("/v1/embeddings", body).body);
        EXPECT_TRUE(doc.has_value());
        return doc ? *(*doc->get("data")->as_array())[0].get("embedding") : JsonValue();
    };
    const JsonValue full = vector_of(R"({"input":"Once upon a time","encoding_format":"float"})");
    const auto& values = *full.as_array();
    // More than 16 values are needed, or the cut to 16 below would drop nothing.
    ASSERT_GT(values.size(), 16u);
    double head = 0;
    // Sums the squares of the first 16 values; its root is the length that the server has to
    // divide them by.
    for (size_t i = 0; i < 16; ++i) head += *values[i].as_number() * *values[i].as_number();
    const JsonValue cut = vector_of(R"({"input":"Once upon a time","encoding_format":"float","dimensions":16})");
    ASSERT_EQ(cut.as_array()->size(), 16u);
    for (size_t i = 0; i < 16; ++i)
        EXPECT_NEAR(*(*cut.as_array())[i].as_number(), *values[i].as_number() / std::sqrt(head), 1e-6) << i;
    for (const std::string dims : {"", R"(,"dimensions":16)"}) {
        const JsonValue f = vector_of(R"({"input":"Once upon a time","encoding_format":"float")" + dims + "}");
        const JsonValue b = vector_of(R"({"input":"Once upon a time","encoding_format":"base64")" + dims + "}");
        std::vector<uint8_t> bytes;
        // Rebuilds the bytes behind the base64 form: each number is narrowed to a float and its
        // bits are written low byte first, so 1.0f, 0x3F800000, becomes 00 00 80 3F. The
        // comparison is exact, so a float printed with too few digits to read back would change
        // the string.
        for (const JsonValue& v : *f.as_array()) {
            const auto bits = std::bit_cast<uint32_t>(static_cast<float>(*v.as_number()));
            for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(bits >> shift));
        }
        EXPECT_EQ(testing::base64(bytes), *b.as_string()) << dims;
    }
    gateway.stop();
}

// An image the model cannot read, in a streamed request to a model with a projector, is
// refused with a plain 400 before any stream starts, in every family that takes images.
TEST(RuntimeCores, AnUnreadableImageIsA400BeforeTheStream) {
    HALVOREN_SHARED_MODEL(model, "TinyStories-656K-Q2_K.gguf");
    HALVOREN_SHARED_MODEL(projector, "mmproj-tinygemma3.gguf");
    testing::ModelsDirScope models;
    GatewayExtras extras;
    extras.cores = compatible_api_cores();
    testing::GatewayHarness gateway;
    gateway.start({}, std::move(extras));
    const testing::HttpReply loaded =
        gateway.load(model, fmt::format(R"("mmproj_path":{},"context_len":256)", json_quote(projector)));
    ASSERT_EQ(loaded.status, 200) << loaded.body;
    // The projector must be ready first; otherwise the requests could be refused for lack of
    // vision and not for the image.
    ASSERT_NE(loaded.body.find(R"("vision_ready":true)"), std::string::npos) << loaded.body;
    const std::string gif = "R0lGODlhAQABAAAAACw=";
    const std::string url = "data:image/gif;base64," + gif;
    // The same image in each family's own shape: a data URL, a base64 source object and a bare
    // string in `images`. The Ollama bodies name no `stream` because streaming is their default.
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"/v1/chat/completions",
         R"({"stream":true,"messages":[{"role":"user","content":[{"type":"text","text":"What is it?"},)"
         R"({"type":"image_url","image_url":{"url":")" + url + R"("}}]}]})"},
        {"/v1/messages",
         R"({"stream":true,"max_tokens":8,"messages":[{"role":"user","content":[{"type":"image","source":)"
         R"({"type":"base64","media_type":"image/gif","data":")" + gif + R"("}},{"type":"text","text":"What?"}]}]})"},
        {"/api/chat", R"({"messages":[{"role":"user","content":"What?","images":[")" + gif + R"("]}]})"},
        {"/api/generate", R"({"prompt":"What?","images":[")" + gif + R"("]})"},
    };
    for (const auto& [route, body] : requests) {
        const testing::HttpReply r = gateway.post(route, body);
        EXPECT_EQ(r.status, 400) << route << "\n" << r.raw;
        // These are the content types of the two kinds of stream, server-sent events and JSON
        // lines. With neither in the head, the error came as an ordinary reply.
        EXPECT_EQ(r.head.find("event-stream"), std::string::npos) << route;
        EXPECT_EQ(r.head.find("ndjson"), std::string::npos) << route;
        EXPECT_NE(r.body.find("unsupported image format"), std::string::npos) << route << " " << r.body;
        auto doc = parse_json(r.body);
        EXPECT_TRUE(doc.has_value()) << r.body;
    }
    gateway.stop();
}

}  // namespace
}  // namespace halvoren
