// The gateway with real models (stories260K, TinyStories-656K) copied into a private models
// folder, and scripted generation cores: ids, the generating count, error frames after a
// stream head, dropped clients, and the model routes end to end.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "engine/runtime/gateway/http_reply.h"
#include "engine/runtime/gateway/status_render.h"
#include "engine/runtime/gateway/stream_writer.h"
#include "engine/runtime/gateway/studio_json.h"
#include "engine/runtime/json/json_value.h"
#include "tests/engine/runtime/gateway/gateway_fixture.h"
#include "platform/process.h"
#include "tests/support/required_tools.h"
#include "tests/support/shared_models.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

using testing::GatewayHarness;
using testing::HttpReply;
using testing::make_request;
using testing::ModelsDirScope;

// A gate the scripted cores wait on, opened by the test.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    // Releases not yet used up. Each wait() that passes takes one, so release_one() lets a single
    // core through, even when it is called before that core arrives.
    int open = 0;
    // Counts arrivals at the gate and never goes down, so await_waiting(2) means that a second
    // call has come in, whether or not the first has left.
    int waiting = 0;
    void wait() {
        std::unique_lock l(m);
        ++waiting;
        // The test's thread and the cores sleep on the same condition variable, so both kinds of
        // waiter are woken and each checks its own condition again.
        cv.notify_all();
        cv.wait(l, [&] { return open > 0; });
        --open;
    }
    void release_one() {
        std::lock_guard l(m);
        ++open;
        cv.notify_all();
    }
    void await_waiting(int n) {
        std::unique_lock l(m);
        // Gives up after 20 seconds without saying so; the test's next checks have to show that
        // the core never came.
        cv.wait_for(l, std::chrono::seconds(20), [&] { return waiting >= n; });
    }
};

CoreReply rendered(ModelRuntime& rt) { return {render_status_json(rt), render_metrics_text(rt, false)}; }

// Prometheus's own linter over a metrics reply; a missing promtool fails the check.
void expect_promtool_accepts(const HttpReply& metrics) {
    ASSERT_EQ(metrics.status, 200);
    ASSERT_TRUE(halvoren::testing::find_program("promtool")) << "promtool is missing (Debian package prometheus)";
    halvoren::testing::TempDir dir;
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before promtool reads it.
    std::ofstream(dir.file("metrics.txt"), std::ios::binary) << metrics.body;
    // The path goes in as the shell's $0 instead of being pasted into the command, so characters
    // special to the shell need no escaping.
    auto run = platform::run_process({"sh", "-c", "promtool check metrics < \"$0\"", dir.file("metrics.txt")});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status.exit_code, 0) << run->stdout_text << run->stderr_text << metrics.body;
}

// Gives the member as JSON text, so a string keeps its quotes, and the expected values in the
// tests carry them too. The two bracketed markers tell a body that does not parse from one without
// the key.
std::string json_of(const HttpReply& r, std::string_view key) {
    auto v = parse_json(r.body);
    if (!v) return "<not json>";
    const JsonValue* m = v->get(key);
    return m == nullptr ? "<absent>" : m->to_json();
}

class GatewayWithModels : public ::testing::Test {
protected:
    // Copies both models into the private folder, since offloading deletes the file, then starts
    // the gateway. GTEST_SKIP leaves this function only, so each test has to look at IsSkipped()
    // before it uses the gateway.
    void start_with(GatewayExtras extras) {
        auto a = halvoren::testing::shared_model("stories260K.gguf");
        auto b = halvoren::testing::shared_model("TinyStories-656K-Q2_K.gguf");
        if (!a || !b) {
            if (halvoren::testing::shared_required()) FAIL() << "shared models missing";
            GTEST_SKIP() << "shared models not found";
        }
        stories = models.file("stories260K.gguf");
        tiny = models.file("TinyStories-656K-Q2_K.gguf");
        std::filesystem::copy_file(*a, stories);
        std::filesystem::copy_file(*b, tiny);
        gw.start({}, std::move(extras));
    }
    HttpReply load(const std::string& path) {
        return gw.post("/api/models/load", fmt::format("{{\"path\":{}}}", json_quote(path)));
    }

    // Declared before the gateway: the environment variable is set before the gateway can start,
    // and on the way out the gateway's thread is joined before this scope ends.
    ModelsDirScope models;
    GatewayHarness gw;
    std::string stories, tiny;
};

TEST_F(GatewayWithModels, ModelRoutesEndToEnd) {
    start_with({});
    if (IsSkipped()) return;
    auto standby = gw.get("/api/status");
    EXPECT_TRUE(standby.body.starts_with("{\"generating\":false,\"loaded\":false,\"engine\":\"halvoren\",\"version\":\"0.1.0\","));
    expect_promtool_accepts(gw.get("/metrics"));

    auto loaded = load(stories);
    ASSERT_EQ(loaded.status, 200) << loaded.body;
    // The id is the file stem on every route; the metadata's name ("general.name") apart.
    const std::string id = json_of(loaded, "model_id");
    EXPECT_EQ(id, "\"stories260K\"");
    const std::string name = json_of(loaded, "model_name");
    EXPECT_EQ(name, "\"llama\"");
    EXPECT_EQ(json_of(loaded, "shard_count"), "1");
    EXPECT_EQ(json_of(loaded, "draft_model"), "\"\"");

    auto status = gw.get("/api/status");
    EXPECT_NE(status.body.find("\"loaded\":true"), std::string::npos);
    EXPECT_NE(status.body.find("\"model\":{\"id\":" + id + ",\"name\":" + name), std::string::npos) << status.body;
    EXPECT_NE(status.body.find("\"gpu_resident\":false"), std::string::npos);
    auto metrics = gw.get("/metrics");
    expect_promtool_accepts(metrics);
    EXPECT_NE(metrics.body.find("# TYPE halvoren_kv_cache_max_tokens gauge\n"), std::string::npos);
    EXPECT_NE(metrics.body.find("halvoren_vram_cache_bytes 0\n"), std::string::npos);

    // The listings name the loaded model by its file, once, as a client asks for it.
    const std::string listed = "\"stories260K\"";
    auto models_list = gw.get("/v1/models");
    EXPECT_TRUE(models_list.body.starts_with("{\"object\":\"list\",\"data\":[{\"id\":" + listed + ",\"object\":\"model\""));
    // The same position from both ends means one occurrence; the check above has already shown
    // that there is one at all.
    EXPECT_EQ(models_list.body.find(listed), models_list.body.rfind(listed));
    EXPECT_EQ(id, listed);
    EXPECT_NE(models_list.body.find("\"id\":\"TinyStories-656K-Q2_K\""), std::string::npos);
    auto tags = gw.get("/api/tags");
    EXPECT_TRUE(tags.body.starts_with("{\"models\":[{\"name\":" + listed + ",\"model\":" + listed));
    auto ps = gw.get("/api/ps");
    EXPECT_NE(ps.body.find("\"name\":" + listed), std::string::npos);
    EXPECT_NE(ps.body.find("\"size_vram\":0}"), std::string::npos);
    auto show = gw.post("/api/show", "{\"name\":\"other\"}");
    // The request names another model, yet the metadata expected back is that of the loaded one.
    EXPECT_NE(show.body.find("\"general.name\":" + name), std::string::npos);

    // Embeddings: 64 values of unit length, token counts summed.
    auto emb = gw.post("/v1/embeddings", "{\"input\":[\"Once upon a time\",7,\"a\"]}");
    ASSERT_EQ(emb.status, 200) << emb.body;
    auto doc = parse_json(emb.body);
    ASSERT_TRUE(doc);
    const auto& data = *doc->get("data")->as_array();
    // Three inputs give two results: the number 7 is not a string and is left out, and the index
    // of "a" is 1, not 2.
    ASSERT_EQ(data.size(), 2u);
    for (size_t i = 0; i < data.size(); ++i) {
        EXPECT_EQ(*data[i].get("index")->as_number(), static_cast<double>(i));
        const auto& values = *data[i].get("embedding")->as_array();
        ASSERT_EQ(values.size(), 64u);
        double norm = 0;
        for (const auto& v : values) norm += *v.as_number() * *v.as_number();
        EXPECT_NEAR(norm, 1.0, 1e-4);
    }
    // "encoding_format": "float" is the default; "base64" carries the same values as
    // little-endian f32 bytes; anything else is refused, naming the field.
    const std::string one = "\"input\":\"Once upon a time\"";
    const auto floats = parse_json(gw.post("/v1/embeddings", "{" + one + ",\"encoding_format\":\"float\"}").body);
    ASSERT_TRUE(floats);
    EXPECT_EQ(floats->get("data")->as_array()->front().get("embedding")->to_json(),
              data.front().get("embedding")->to_json());
    const auto b64 = parse_json(gw.post("/v1/embeddings", "{" + one + ",\"encoding_format\":\"base64\"}").body);
    ASSERT_TRUE(b64);
    const std::string* packed = b64->get("data")->as_array()->front().get("embedding")->as_string();
    ASSERT_NE(packed, nullptr);
    const auto bytes = decode_base64_lenient(*packed);
    ASSERT_TRUE(bytes);
    const auto& reference = *data.front().get("embedding")->as_array();
    // Four bytes for each f32: 64 values make 256 bytes.
    ASSERT_EQ(bytes->size(), reference.size() * 4);
    for (size_t i = 0; i < reference.size(); ++i) {
        uint32_t bits = 0;
        // Builds the word from its lowest byte up, whatever the byte order of the host: 00 00 80
        // 3F becomes 0x3F800000, which is 1.0f.
        for (int b = 0; b < 4; ++b) bits |= uint32_t{(*bytes)[i * 4 + b]} << (8 * b);
        // The reference went through decimal text, so the comparison allows a small difference
        // instead of asking for equal bits.
        EXPECT_NEAR(std::bit_cast<float>(bits), *reference[i].as_number(), 5e-7) << i;
    }
    // The match is on the exact spelling, so "Base64" is refused, and a value that is not a string
    // gets the same message.
    for (const std::string format : {"\"int8\"", "\"Base64\"", "1", "[]"}) {
        const auto refused = gw.post("/v1/embeddings", "{" + one + ",\"encoding_format\":" + format + "}");
        EXPECT_EQ(refused.status, 400) << format;
        EXPECT_EQ(refused.body, invalid_request_body("invalid `encoding_format`: expected \"float\" or \"base64\""));
    }
    auto legacy = gw.post("/api/embeddings", "{\"prompt\":\"hi\",\"input\":[\"x\",\"y\"]}");
    // With both "prompt" and "input" present, this route still answers with a single vector under
    // "embedding"; /api/embed below returns a list of vectors.
    EXPECT_TRUE(legacy.body.starts_with("{\"embedding\":["));
    auto embed = gw.post("/api/embed", "{\"input\":[\"x\",\"y\"]}");
    EXPECT_NE(embed.body.find("\"embeddings\":[["), std::string::npos);
    EXPECT_NE(embed.body.find("],["), std::string::npos);

    EXPECT_EQ(gw.post("/api/cache/clear", "").body, "{\"ok\":true,\"cached_tokens\":0}");
    EXPECT_NE(gw.get("/api/status").body.find("\"cached_tokens\":0"), std::string::npos);
    EXPECT_EQ(gw.post("/api/models/unload", "").body, "{\"ok\":true,\"loaded\":false}");
    EXPECT_NE(gw.get("/api/status").body.find("\"loaded\":false"), std::string::npos);
    expect_promtool_accepts(gw.get("/metrics"));
    EXPECT_EQ(gw.get("/api/ps").body, "{\"models\":[]}");
    EXPECT_EQ(gw.post("/v1/embeddings", "{\"input\":\"x\",\"model\":\"nomatch-zzz\"}").body,
              "{\"error\":{\"message\":\"no model loaded yet; load an embedding or GGUF model "
              "first\",\"type\":\"invalid_request_error\"}}");

    // Offload the active model: unloaded first, then its file removed.
    ASSERT_EQ(load(stories).status, 200);
    auto off = gw.post("/api/models/offload", "{\"filename\":\"stories260K.gguf\"}");
    ASSERT_EQ(off.status, 200) << off.body;
    EXPECT_EQ(json_of(off, "unloaded_active"), "true");
    EXPECT_FALSE(std::filesystem::exists(stories));
    EXPECT_NE(gw.get("/api/status").body.find("\"loaded\":false"), std::string::npos);
}

// Why the start-up model did not load stays in the status (the page's model bar shows it)
// until a model is loaded; unloading that one does not bring the old reason back.
TEST_F(GatewayWithModels, StartModelErrorUntilAModelLoads) {
    GatewayExtras extras;
    extras.start_model_error = "not a GGUF file: /home/me/broken.gguf";
    start_with(std::move(extras));
    if (IsSkipped()) return;
    EXPECT_EQ(json_of(gw.get("/api/status"), "model_error"), "\"not a GGUF file: /home/me/broken.gguf\"");
    ASSERT_EQ(load(stories).status, 200);
    // The key has to be gone altogether: an empty string or a null would come back as its JSON
    // text.
    EXPECT_EQ(json_of(gw.get("/api/status"), "model_error"), "<absent>");
    ASSERT_EQ(gw.post("/api/models/unload", "{}").status, 200);
    const HttpReply unloaded = gw.get("/api/status");
    EXPECT_NE(unloaded.body.find("\"loaded\":false"), std::string::npos) << unloaded.body;
    EXPECT_EQ(json_of(unloaded, "model_error"), "<absent>");
}

TEST_F(GatewayWithModels, LoadRouteRefusals) {
    start_with({});
    if (IsSkipped()) return;
    // A body without a path loads nothing and answers with the current profile. The three calls
    // depend on their order: "PERF" sets hpc, and "[1]", which is no object, then reports the hpc
    // left by the call before it.
    EXPECT_EQ(gw.post("/api/models/load", "{}").body, "{\"ok\":true,\"profile\":\"balanced\"}");
    EXPECT_EQ(gw.post("/api/models/load", "{\"profile\":\"PERF\"}").body, "{\"ok\":true,\"profile\":\"hpc\"}");
    EXPECT_EQ(gw.post("/api/models/load", "[1]").body, "{\"ok\":true,\"profile\":\"hpc\"}");
    // The added space has to survive into the lookup and the message; trimming it would find the
    // real file and load it.
    auto missing = gw.post("/api/models/load", fmt::format("{{\"path\":{}}}", json_quote(stories + " ")));
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, fmt::format("{{\"error\":{{\"message\":{},\"type\":\"model_load_error\"}}}}",
                                        json_quote("model file not found: " + stories + " ")));
    auto folder = gw.post("/api/models/load", fmt::format("{{\"path\":{}}}", json_quote(models.path())));
    EXPECT_EQ(folder.status, 400);
    // A loaded model under the Hpc profile keeps reporting it after an unload.
    ASSERT_EQ(load(stories).status, 200);
    ASSERT_EQ(gw.post("/api/models/unload", "").status, 200);
    // hpc comes from the "PERF" call near the top; neither the load nor the unload names a
    // profile.
    EXPECT_NE(gw.get("/api/status").body.find("\"profile\":\"hpc\""), std::string::npos);
}

TEST_F(GatewayWithModels, ScriptedCoresIdsFramesAndOverlap) {
    auto gate = std::make_shared<Gate>();
    auto fail_after_head = std::make_shared<std::atomic<bool>>(false);
    GatewayExtras extras;
    extras.cores.openai_completions = [](ModelRuntime& rt, HttpConnection& c, const CompletionsInput& in) -> CoreResult {
        if (auto w = write_json_response(c, 200, "OK", fmt::format("{{\"id\":{}}}", json_quote(in.id))); !w)
            return std::unexpected(w.error());
        return rendered(rt);
    };
    // Makes one core per API family. The first message's content picks its behaviour: "wait" stops
    // at the gate, "drip" streams until the client is gone, and other text gets a reply with the
    // request's id.
    auto chat_core = [gate, fail_after_head](ApiFamily family) {
        return [gate, fail_after_head, family](ModelRuntime& rt, HttpConnection& c, const ChatInput& in) -> CoreResult {
            if (in.messages.front().content == "wait") gate->wait();
            if (fail_after_head->load()) {
                // Only the stream head is sent here; turning the returned error into a frame is
                // left to the gateway, which is what the raw comparisons below check.
                StreamWriter w(c, family);
                (void)w.start();
                return std::unexpected(RuntimeError::compute("boom"));
            }
            if (in.messages.front().content == "drip") {
                StreamWriter w(c, family);
                // 20,000 events of 1 KiB come to about 20 MB, more than socket buffers usually
                // take in, so a write fails once the client has left.
                for (int i = 0; i < 20000; ++i) {
                    if (!w.data_event(std::string(1024, 'x'))) return std::unexpected(RuntimeError::http("client gone"));
                }
                return rendered(rt);
            }
            if (auto w = write_json_response(c, 200, "OK", fmt::format("{{\"id\":{}}}", json_quote(in.id))); !w)
                return std::unexpected(w.error());
            return rendered(rt);
        };
    };
    extras.cores.openai_chat_completions = chat_core(ApiFamily::OpenAi);
    extras.cores.anthropic_messages = chat_core(ApiFamily::Anthropic);
    extras.cores.ollama_chat = chat_core(ApiFamily::Ollama);
    start_with(std::move(extras));
    if (IsSkipped()) return;
    ASSERT_EQ(load(stories).status, 200);

    const std::string msgs = "{\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}]}";
    // One counter serves the OpenAI and Anthropic routes: completions takes 1, chat completions 2
    // and messages 3. The Ollama chat in between gets an empty id and takes no number.
    EXPECT_EQ(gw.post("/v1/completions", "{\"prompt\":\"x\"}").body, "{\"id\":\"cmpl-halvoren-1\"}");
    EXPECT_EQ(gw.post("/api/chat", msgs).body, "{\"id\":\"\"}");
    EXPECT_EQ(gw.post("/v1/chat/completions", msgs).body, "{\"id\":\"chatcmpl-halvoren-2\"}");
    // Refused requests take no id.
    EXPECT_EQ(gw.post("/v1/chat/completions", "{\"messages\":[]}").status, 400);
    EXPECT_EQ(gw.post("/v1/messages", msgs).body, "{\"id\":\"msg_halvoren_3\"}");
    // Not plugged in yet.
    auto gen = gw.post("/api/generate", "{}");
    EXPECT_EQ(gen.status, 500);
    EXPECT_EQ(gen.body, "{\"error\":\"HTTP server error: not available yet\"}");

    // A core failing after its head: one frame in the family's form, nothing else.
    fail_after_head->store(true);
    // The raw bytes are compared, so a second status line, a second frame or a closing event after
    // the error would show up.
    auto oa = gw.post("/v1/chat/completions", msgs);
    EXPECT_EQ(oa.raw, std::string(kEventStreamHead) +
                          "data: {\"error\":{\"message\":\"compute error: boom\",\"type\":\"server_error\"}}\n\n");
    auto an = gw.post("/v1/messages", msgs);
    EXPECT_EQ(an.raw, std::string(kEventStreamHead) +
                          "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":"
                          "\"compute error: boom\"}}\n\n");
    auto ol = gw.post("/api/chat", msgs);
    EXPECT_EQ(ol.raw, std::string(kJsonLinesHead) + "{\"error\":\"compute error: boom\"}\n");
    fail_after_head->store(false);

    // Two overlapping requests keep "generating" until both end; offload and load refuse meanwhile.
    const std::string waiting = "{\"messages\":[{\"role\":\"user\",\"content\":\"wait\"}]}";
    // post() blocks until the reply is complete, so each waiting request needs a thread of its
    // own.
    auto first = std::async(std::launch::async, [&] { return gw.post("/api/chat", waiting); });
    gate->await_waiting(1);
    auto second = std::async(std::launch::async, [&] { return gw.post("/api/chat", waiting); });
    // Polls the gateway's own count, for up to a second, instead of the gate: the second request
    // may be counted before its core is reached.
    for (int i = 0; i < 200 && gw.state().generating.load() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(gw.get("/api/status").body.find("\"generating\":true"), std::string::npos);
    // The file named here is not the loaded model, and it is refused all the same while a
    // generation runs.
    EXPECT_EQ(gw.post("/api/models/offload", "{\"filename\":\"TinyStories-656K-Q2_K.gguf\"}").status, 409);
    EXPECT_EQ(load(tiny).status, 409);
    gate->release_one();
    EXPECT_EQ(first.get().status, 200);
    // Arrivals add up, so 2 here means the second core, though the first has already left the
    // gate.
    gate->await_waiting(2);
    EXPECT_NE(gw.get("/api/status").body.find("\"generating\":true"), std::string::npos);
    gate->release_one();
    EXPECT_EQ(second.get().status, 200);
    EXPECT_NE(gw.get("/api/status").body.find("\"generating\":false"), std::string::npos);

    // A client dropped mid-stream leaves the gateway serving.
    {
        // The socket lives in this block, so the closing brace is what drops the client.
        auto s = platform::connect_tcp("127.0.0.1", gw.port());
        ASSERT_TRUE(s);
        const std::string drip = "{\"messages\":[{\"role\":\"user\",\"content\":\"drip\"}],\"stream\":true}";
        ASSERT_TRUE(s->send_all(make_request("POST", "/v1/chat/completions", drip)));
        char buf[4096];
        // A first receive proves that the stream is under way before the client leaves.
        ASSERT_TRUE(s->receive(buf, sizeof buf));
    }
    // The core notices the loss at its next failed write, so the count is given up to two seconds
    // to fall.
    for (int i = 0; i < 400 && gw.state().generating.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(gw.state().generating.load(), 0u);
    EXPECT_EQ(gw.get("/health").status, 200);
    // Number 7 follows from the calls above: 1 to 3 for the first replies, 4 and 5 for the failing
    // OpenAI and Anthropic streams, 6 for the dropped one. The Ollama requests took none.
    EXPECT_EQ(gw.post("/v1/completions", "{\"prompt\":\"x\"}").body, "{\"id\":\"cmpl-halvoren-7\"}");
}

}  // namespace
}  // namespace halvoren
