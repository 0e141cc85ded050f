// Streamed greedy generation through the gateway against the same generation in process.
//   InProcess/<model>       generate_chat with a sink that only counts the pieces
//   Gateway/<route>/<model> the gateway on 127.0.0.1 (port 0) in this process, one
//                           streamed request per iteration over a loopback socket, read to
//                           the end; tok/s from the generated-token count of the reply
// Each run clears the prefix cache first, so both sides prefill the same prompt.
// "vs_in_process" is the gateway's tok/s over the in-process tok/s measured at set-up;
// the target is at least 0.9.
//
//   cmake --build build --target api_stream_bench
//   HALVOREN_SHARED_DIR=/path/to/shared build/bin/api_stream_bench
// Models: the shared stories260K.gguf, and a scripted model that spells 400 tokens (its
// passes cost almost nothing, so it shows the gateway's own cost per piece).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/runtime/api/gateway_cores.h"
#include "engine/runtime/gateway/server.h"
#include "engine/runtime/generation/generate_chat.h"
#include "platform/socket.h"
#include "tests/support/scripted_model.h"
#include "tests/support/shared_models.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace halvoren;

// Measures what the HTTP path adds to the cost of generating tokens. register_all pairs each model
// with a direct run and with two API routes; model_file supplies the path and skips a benchmark
// whose model is absent. The direct run loads a runtime of its own, while the gateway run hands
// one to a server thread and then alternates socket requests with direct generations on that same
// runtime. Both sides depend on the same token limit, prompt and zero temperature, given once as
// options and once as JSON.
constexpr uint64_t kMaxTokens = 400;

// Built on first use and kept until the process exits, so the scripted model stays at one path for
// all benchmarks.
halvoren::testing::TempDir& temp() {
    static halvoren::testing::TempDir dir;
    return dir;
}

// Any name but "stories" gives the scripted model. It is written on the first call only, and later
// calls reuse the remembered path.
std::optional<std::string> model_file(const std::string& name) {
    if (name == "stories") return halvoren::testing::shared_model("stories260K.gguf");
    static std::string scripted;
    if (scripted.empty()) {
        std::vector<std::string> pieces;
        // Makes 408 pieces, w0 to w407, eight more than the 400 tokens that greedy() asks for.
        for (uint64_t i = 0; i < kMaxTokens + 8; ++i) pieces.push_back(fmt::format("w{}", i));
        scripted = halvoren::testing::write_scripted_model(temp().file("scripted400.gguf"), pieces, "scripted400");
    }
    return scripted;
}

ModelLoadOptions load_options() {
    ModelLoadOptions o = default_model_load_options();
    // Prompt and output share the context: 400 generated tokens leave 112 for the prompt. Raising
    // kMaxTokens needs this raised too.
    o.context_len = 512;
    o.compute_threads = 2;
    return o;
}

GenerationOptions greedy() {
    GenerationOptions o;
    o.temperature = 0.0f;
    o.max_tokens = kMaxTokens;
    return o;
}

// The JSON bodies in BM_Gateway spell out the same message. Change both together, or the two sides
// prefill different prompts.
const std::vector<ChatMessage> kMessages = {{ChatRole::User, "Once upon a time", {}}};

// Divides total tokens by total generation time over the runs, with the cache clearing left
// outside the clock. One failed generation makes the whole result 0.
double in_process_rate(ModelRuntime& rt, int runs) {
    uint64_t tokens = 0;
    double seconds = 0;
    for (int i = 0; i < runs; ++i) {
        rt.clear_prefix_cache();
        uint64_t pieces = 0;
        auto sink = [&pieces](std::string_view) {
            ++pieces;
            return true;
        };
        const auto t0 = std::chrono::steady_clock::now();
        auto r = generate_chat(rt, kMessages, greedy(), sink);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!r) return 0;
        tokens += r->generated_tokens;
        // Keeps the compiler from dropping the sink's counting as unused work.
        benchmark::DoNotOptimize(pieces);
    }
    return seconds > 0 ? static_cast<double>(tokens) / seconds : 0;
}

void BM_InProcess(benchmark::State& state, const std::string& name) {
    auto path = model_file(name);
    if (!path) return state.SkipWithError("model not available");
    auto rt = load_model(*path, load_options());
    if (!rt) return state.SkipWithError(rt.error().message().c_str());
    (void)in_process_rate(*rt, 1);
    double rate = 0;
    // Each pass overwrites the rate, so the counter shows the last iteration. The library's own
    // time also covers clearing the cache, which the rate leaves out.
    for (auto _ : state) rate = in_process_rate(*rt, 1);
    state.counters["tok/s"] = rate;
}

// The gateway with one model, serving on its own thread until destroyed.
struct Gateway {
    std::shared_ptr<ServerState> state;
    platform::TcpListener listener;
    std::atomic<bool> stop{false};
    std::thread loop;
    uint16_t port = 0;

    // The serving thread uses the listener, state and stop flag through a plain pointer, so it
    // must finish before the members are destroyed. The join waits until serve_connections
    // returns.
    ~Gateway() {
        stop.store(true);
        // A gateway dropped by an early return in start_gateway has no thread yet, and joining
        // such a thread would throw.
        if (loop.joinable()) loop.join();
    }
};

// Returns null with the reason in error when the load, the bind or the installation fails.
std::unique_ptr<Gateway> start_gateway(const std::string& path, std::string& error) {
    auto slot = std::make_shared<GatewaySlot>();
    auto rt = load_model(path, load_options());
    if (!rt) {
        error = rt.error().message();
        return nullptr;
    }
    auto g = std::make_unique<Gateway>();
    auto bound = platform::TcpListener::bind("127.0.0.1", 0);
    if (!bound) {
        error = "bind failed";
        return nullptr;
    }
    g->listener = std::move(*bound);
    // Binding to port 0 lets the system pick a free port, so the real number has to be read back
    // for the client.
    g->port = g->listener.port();
    GatewayExtras extras;
    extras.cores = compatible_api_cores();
    extras.allowed_origins = std::vector<std::string>{};
    g->state = make_server_state(slot, RuntimeProfile::Balanced, ServerConfig{}, std::move(extras), true);
    // Done before the thread starts, so the first connection already finds a runtime.
    if (auto installed = g->state->install_runtime(std::move(*rt)); !installed) {
        error = installed.error().message();
        return nullptr;
    }
    // Returning the unique_ptr moves only the pointer. The Gateway stays where it is on the heap,
    // so the address the thread holds remains valid.
    Gateway* raw = g.get();
    g->loop = std::thread([raw] { (void)serve_connections(raw->listener, raw->state, std::chrono::seconds(30), raw->stop); });
    return g;
}

// One request, read to the end of the connection.
std::string exchange(uint16_t port, const std::string& path, const std::string& body) {
    auto s = platform::connect_tcp("127.0.0.1", port);
    if (!s) return {};
    const std::string request = fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", path,
        body.size(), body);
    if (!s->send_all(request)) return {};
    std::string raw;
    char buf[65536];
    for (;;) {
        auto n = s->receive(buf, sizeof buf);
        // Reading stops when the server closes the connection or a receive fails, so the measured
        // time runs up to the close. Whatever arrived before a failure is still returned.
        if (!n || *n == 0) break;
        raw.append(buf, *n);
    }
    return raw;
}

// The generated-token count a streamed reply's final frame reports.
uint64_t generated_of(const std::string& reply, const char* key) {
    // Takes the last occurrence, since earlier frames may carry the key too. The opening quote in
    // the key matters: "eval_count": does not match inside "prompt_eval_count":. A missing key
    // gives 0, which the caller treats as a failed reply.
    const size_t at = reply.rfind(key);
    if (at == std::string::npos) return 0;
    return std::strtoull(reply.c_str() + at + std::strlen(key), nullptr, 10);
}

void BM_Gateway(benchmark::State& state, const std::string& route, const std::string& name) {
    auto path = model_file(name);
    if (!path) return state.SkipWithError("model not available");
    std::string error;
    auto gateway = start_gateway(*path, error);
    if (!gateway) return state.SkipWithError(error.c_str());
    const bool ollama = route == "ollama";
    const std::string target = ollama ? "/api/chat" : "/v1/chat/completions";
    // Doubled braces are fmt's escape for single ones, so the Ollama body ends in
    // "num_predict":400}}. The limit is the last number in both bodies, which the one-token
    // request below relies on.
    const std::string body =
        ollama ? fmt::format(R"({{"messages":[{{"role":"user","content":"Once upon a time"}}],"stream":true,)"
                             R"("options":{{"temperature":0,"num_predict":{}}}}})",
                             kMaxTokens)
               : fmt::format(R"({{"messages":[{{"role":"user","content":"Once upon a time"}}],"stream":true,)"
                             R"("temperature":0,"max_tokens":{}}})",
                             kMaxTokens);
    const char* key = ollama ? "\"eval_count\":" : "\"completion_tokens\":";
    auto one = [&]() -> std::optional<std::pair<uint64_t, double>> {
        {
            // The inner scope releases the hold before the request goes out, so this thread does
            // not keep the runtime while the gateway serves.
            auto guard = gateway->state->runtime->hold();
            if (guard.runtime()) guard.runtime()->clear_prefix_cache();
        }
        const auto t0 = std::chrono::steady_clock::now();
        const std::string reply = exchange(gateway->port, target, body);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const uint64_t tokens = generated_of(reply, key);
        if (tokens == 0) return std::nullopt;
        return std::make_pair(tokens, s);
    };
    // The same runtime in process, alternating with the gateway so drift in the machine's
    // speed lands on both.
    auto in_process = [&]() -> std::pair<uint64_t, double> {
        // Held for the whole generation here, because this call runs on the gateway's runtime
        // directly.
        auto guard = gateway->state->runtime->hold();
        if (!guard.runtime()) return {0, 0};
        guard.runtime()->clear_prefix_cache();
        auto sink = [](std::string_view) { return true; };
        const auto t0 = std::chrono::steady_clock::now();
        auto r = generate_chat(*guard.runtime(), kMessages, greedy(), sink);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return {r ? r->generated_tokens : 0, s};
    };
    // An unmeasured run of each side first, which also proves that the reply's token count can be
    // read.
    if (!one()) return state.SkipWithError("the streamed reply carried no final frame");
    (void)in_process();
    // The fixed cost of a request: one token, the same prompt.
    std::string one_token = body;
    const std::string limit = fmt::format("{}", kMaxTokens);
    // Searches from the end so that the limit itself is replaced: "max_tokens":400} becomes
    // "max_tokens":1}.
    one_token.replace(one_token.rfind(limit), limit.size(), "1");
    double fixed = 0;
    for (int i = 0; i < 5; ++i) {
        {
            auto guard = gateway->state->runtime->hold();
            if (guard.runtime()) guard.runtime()->clear_prefix_cache();
        }
        const auto t0 = std::chrono::steady_clock::now();
        (void)exchange(gateway->port, target, one_token);
        // Adds a fifth of each run, so the sum is already the mean in seconds: five runs of 12 ms
        // give 0.012, reported as 12.
        fixed += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 5;
    }
    state.counters["one_token_request_ms"] = fixed * 1000;
    uint64_t tokens = 0, local_tokens = 0;
    double seconds = 0, local_seconds = 0;
    for (auto _ : state) {
        auto r = one();
        if (!r) return state.SkipWithError("the streamed reply carried no final frame");
        tokens += r->first;
        seconds += r->second;
        // Keeps the direct generation out of the library's time for the gateway; its seconds are
        // summed separately.
        state.PauseTiming();
        const auto [n, s] = in_process();
        local_tokens += n;
        local_seconds += s;
        state.ResumeTiming();
    }
    // Rates come from totals, not from averaged per-iteration rates. If 3200 tokens take 4 s
    // through the gateway and 3.2 s directly, the rates are 800 and 1000 and the ratio is 0.8.
    const double rate = seconds > 0 ? static_cast<double>(tokens) / seconds : 0;
    const double reference = local_seconds > 0 ? static_cast<double>(local_tokens) / local_seconds : 0;
    state.counters["tok/s"] = rate;
    state.counters["in_process_tok/s"] = reference;
    if (reference > 0) state.counters["vs_in_process"] = rate / reference;
}

void register_all() {
    for (const std::string name : {"stories", "scripted"}) {
        benchmark::RegisterBenchmark(("InProcess/" + name).c_str(), BM_InProcess, name)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        for (const std::string route : {"openai", "ollama"}) {
            // Wall time is used because the generation happens on other threads, which this
            // thread's CPU time would miss. The iteration count is fixed at 8 instead of being
            // chosen by the library.
            benchmark::RegisterBenchmark(("Gateway/" + route + "/" + name).c_str(), BM_Gateway, route, name)
                ->Iterations(8)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The benchmark names are put together at run time, so they must be registered before
    // RunSpecifiedBenchmarks looks for them.
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
