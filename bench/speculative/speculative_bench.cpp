// Speculative decoding against plain greedy decoding, on two pairs of models:
//   stories   the shared stories260K.gguf with its first two layers as the draft
//   memory    a memory-bound synthetic llama (width 2048, ffn 5632, 10 Q4_0 layers, about
//             290 MB of weights) with its first layer as the draft
//
// Verify/<pair>/positions:N   one main pass over N positions (forward_all_logits), the
//                             verification of N − 1 proposals; "vs_single" is its time
//                             over one single-token pass measured just before. The target
//                             for memory: 5 positions ≤ 1.5× one pass.
// Generate/<pair>/draft_tokens:K  greedy generate_raw of 48 tokens from a fresh cache;
//                             K = 0 is plain decoding. Counters: tok/s, acceptance
//                             (accepted / drafted), tokens/main_pass (generated tokens per
//                             verification pass), speedup (tok/s over plain, measured once
//                             at set-up).
//
//   cmake --build build --target speculative_bench && build/bin/speculative_bench
//   HALVOREN_SHARED_DIR=/path/to/shared build/bin/speculative_bench --benchmark_filter=stories
// Two compute threads by default (HALVOREN_BENCH_THREADS to change), as the machine is
// shared. Models are written into a private temporary folder removed at exit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/halvoren/synthetic_model.h"
#include "engine/runtime/generation/generate_raw.h"
#include "engine/runtime/model/model_runtime.h"
#include "tests/support/gguf_layer_cut.h"
#include "tests/support/shared_models.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace halvoren;

// Compares passes and generations that use a draft model with plain ones, for a model pair chosen
// by name. pair_of makes the files of a pair once, load opens them as a runtime, and the two
// benchmark functions drive that runtime against a baseline they measure themselves before the
// timed loop. The memory model is written by hand as a GGUF file: header, metadata, tensor table,
// then padded tensor data. main registers the benchmarks before running them, and the pair name
// reaches each one as an extra argument.
constexpr uint64_t kWidth = 2048;
constexpr uint64_t kFfn = 5632;
// A layer holds 4 × 2048 × 2048 + 3 × 2048 × 5632 = 51,380,224 quantised weights. Q4_0 packs 32
// weights into 18 bytes, so ten layers take about 289 MB.
constexpr uint32_t kLayers = 10;
constexpr uint64_t kVocab = 32;
constexpr uint64_t kGenerated = 48;

// Writes the lowest byte first whatever the host's byte order: 3 becomes 03 00 00 00.
void put_u32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Rounds the size up to a multiple of 32, GGUF's default alignment: 33 bytes become 64, while 64
// stay 64.
void pad(std::vector<uint8_t>& b) { b.resize((b.size() + 31) / 32 * 32, 0); }

// One entry of the tensor table with its bytes. As GGUF expects, dims lists the row length first,
// and type is 0 for 32-bit floats and 2 for Q4_0.
struct Tensor {
    std::string name;
    std::vector<uint64_t> dims;
    uint32_t type;
    std::vector<uint8_t> data;
};

// The memory-bound model: weights are a fixed function of their position, as in the
// console's synthetic models, only much wider.
std::string write_memory_model(const std::string& path) {
    std::vector<Tensor> tensors;
    std::vector<uint8_t> embd(kVocab * kWidth * 4);
    for (size_t i = 0; i < kVocab * kWidth; ++i) {
        // The remainder is cast to int before 48 is subtracted, since an unsigned difference would
        // wrap. Values run from -0.96 to 0.96, and because 2048 % 97 is 11, the second row starts
        // at -0.74 and differs from the first.
        const float v = 0.02f * static_cast<float>(static_cast<int>(i % 97) - 48);
        std::memcpy(embd.data() + i * 4, &v, 4);
    }
    std::vector<uint8_t> ones(kWidth * 4);
    for (size_t i = 0; i < kWidth; ++i) {
        const float one = 1.0f;
        std::memcpy(ones.data() + i * 4, &one, 4);
    }
    tensors.push_back({"token_embd.weight", {kWidth, kVocab}, 0, embd});
    for (uint32_t l = 0; l < kLayers; ++l) {
        // Runs from 0.25 in the first layer to 2.5 in the tenth, so the layers get different
        // weights. The offsets added below set the three feed-forward matrices apart as well.
        const float p = static_cast<float>(l + 1) * 0.25f;
        const std::string blk = "blk." + std::to_string(l) + ".";
        tensors.push_back({blk + "attn_norm.weight", {kWidth}, 0, ones});
        for (const char* n : {"attn_q", "attn_k", "attn_v", "attn_output"}) {
            tensors.push_back({blk + n + ".weight", {kWidth, kWidth}, 2, write_synthetic_q4_0_rows(kWidth, kWidth, p)});
        }
        tensors.push_back({blk + "ffn_norm.weight", {kWidth}, 0, ones});
        // The call takes its two sizes in the opposite order to dims: kFfn and kWidth for a tensor
        // listed as {kWidth, kFfn}. The square attention matrices do not show this.
        tensors.push_back({blk + "ffn_gate.weight", {kWidth, kFfn}, 2, write_synthetic_q4_0_rows(kFfn, kWidth, p + 0.4f)});
        tensors.push_back({blk + "ffn_up.weight", {kWidth, kFfn}, 2, write_synthetic_q4_0_rows(kFfn, kWidth, p + 0.5f)});
        tensors.push_back({blk + "ffn_down.weight", {kFfn, kWidth}, 2, write_synthetic_q4_0_rows(kWidth, kFfn, p + 0.6f)});
    }
    tensors.push_back({"output_norm.weight", {kWidth}, 0, ones});

    std::vector<uint8_t> file;
    put_u32(file, 0x46554747);
    put_u32(file, 3);
    // Comes to 92 here: nine tensors for each of ten layers, plus the embedding and the output
    // norm.
    put_u64(file, tensors.size());
    // Must equal the number of metadata entries written below, because a reader uses it to find
    // where the tensor table begins.
    put_u64(file, 8);
    write_gguf_kv_string(file, "general.architecture", "llama");
    write_gguf_kv_string(file, "general.name", "Halvoren-Bench-Memory-2048");
    write_gguf_kv_u32(file, "llama.block_count", kLayers);
    write_gguf_kv_u32(file, "llama.context_length", 256);
    write_gguf_kv_u32(file, "llama.embedding_length", kWidth);
    write_gguf_kv_u32(file, "llama.attention.head_count", 16);
    write_gguf_kv_u32(file, "llama.attention.head_count_kv", 16);
    write_gguf_kv_u32(file, "llama.feed_forward_length", kFfn);
    // Offsets count from the start of the data section, not of the file. They advance by padded
    // sizes, which must match the padding applied when the data is written: the embedding takes 32
    // × 2048 × 4 = 262,144 bytes, so the next tensor starts there.
    uint64_t offset = 0;
    for (const Tensor& t : tensors) {
        put_u64(file, t.name.size());
        file.insert(file.end(), t.name.begin(), t.name.end());
        put_u32(file, static_cast<uint32_t>(t.dims.size()));
        for (const uint64_t d : t.dims) put_u64(file, d);
        put_u32(file, t.type);
        put_u64(file, offset);
        offset += (t.data.size() + 31) / 32 * 32;
    }
    // The data section has to begin on an aligned position too, so the header and table are padded
    // before they are written.
    pad(file);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return "cannot write " + path;
    bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    for (const Tensor& t : tensors) {
        std::vector<uint8_t> chunk = t.data;
        pad(chunk);
        ok = ok && std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size();
    }
    // fclose stands first so that the file is closed even after a failed write, and so that an
    // error while flushing counts as a failure.
    ok = std::fclose(f) == 0 && ok;
    return ok ? "" : "cannot write " + path;
}

struct Pair {
    std::string main;
    std::string draft;
};

halvoren::testing::TempDir& temp() {
    static halvoren::testing::TempDir dir;
    return dir;
}

// The model pair of a name, written on first use; none when it cannot be made.
const Pair* pair_of(const std::string& name) {
    // A pair that could not be made is remembered as an empty entry, so later benchmarks skip it
    // without trying again. Pointers into the map stay valid because std::map does not move its
    // elements.
    static std::map<std::string, std::optional<Pair>> pairs;
    if (auto it = pairs.find(name); it != pairs.end()) return it->second ? &*it->second : nullptr;
    std::optional<Pair> made;
    if (name == "stories") {
        if (auto path = halvoren::testing::shared_model("stories260K.gguf")) {
            const std::string draft = temp().file("stories_draft2.gguf");
            // An empty string from the writer means success; otherwise made stays empty and the
            // pair is reported as not available.
            if (halvoren::testing::write_first_layers(*path, draft, 2).empty()) made = Pair{*path, draft};
        }
    } else {
        const std::string main = temp().file("memory.gguf");
        const std::string draft = temp().file("memory_draft1.gguf");
        if (std::string e = write_memory_model(main); !e.empty()) {
            std::fprintf(stderr, "speculative_bench: %s\n", e.c_str());
        } else if (halvoren::testing::write_first_layers(main, draft, 1).empty()) {
            made = Pair{main, draft};
        }
    }
    // The result points at the stored entry, not at the local made, which ends with this call.
    return (pairs[name] = made) ? &*pairs[name] : nullptr;
}

uint64_t bench_threads() {
    const char* env = std::getenv("HALVOREN_BENCH_THREADS");
    return env != nullptr ? std::strtoull(env, nullptr, 10) : 2;
}

// With draft_tokens at 0 the main model is loaded alone. A load error is recorded in state here,
// so callers only need to return.
std::optional<ModelRuntime> load(const Pair& pair, uint64_t draft_tokens, benchmark::State& state) {
    ModelLoadOptions options = default_model_load_options();
    // Equals the context length written into the memory model.
    options.context_len = 256;
    options.compute_threads = bench_threads();
    options.kv_precision = KvPrecision::F32;
    if (draft_tokens > 0) {
        options.draft_path = pair.draft;
        options.draft_tokens = draft_tokens;
    }
    auto rt = load_model(pair.main, options);
    if (!rt) {
        state.SkipWithError(rt.error().message().c_str());
        return std::nullopt;
    }
    return std::move(*rt);
}

std::vector<uint32_t> tokens_for(const ModelRuntime& rt, uint64_t n) {
    std::vector<uint32_t> t(n);
    // A floor of 4 keeps the divisor below at 1 or more. With 32 entries the ids run 3, 10, 17,
    // 24, 31, 9, so they stay within the vocabulary and skip the first three.
    const uint64_t vocab = std::max<uint64_t>(rt.n_vocab(), 4);
    for (uint64_t i = 0; i < n; ++i) t[i] = static_cast<uint32_t>(3 + (i * 7) % (vocab - 3));
    return t;
}

void BM_Verify(benchmark::State& state, const std::string& name) {
    const Pair* pair = pair_of(name);
    if (pair == nullptr) return state.SkipWithError("model pair not available");
    auto rt = load(*pair, 0, state);
    if (!rt) return;
    const uint64_t positions = static_cast<uint64_t>(state.range(0));
    constexpr uint64_t kPrefix = 16;
    const std::vector<uint32_t> prefix = tokens_for(*rt, kPrefix);
    const std::vector<uint32_t> batch = tokens_for(*rt, positions);
    // Fills the 16 cache positions that every measured pass below starts from.
    if (auto r = rt->forward_tokens(prefix, 0, true); !r) return state.SkipWithError(r.error().message().c_str());

    // One single-token pass, the yardstick, after a warm-up.
    using Clock = std::chrono::steady_clock;
    double single = 0;
    for (int i = 0; i < 13; ++i) {
        // Cutting the cache back to the prefix makes each pass work at the same position with the
        // same number of entries before it.
        rt->truncate_cache(kPrefix);
        const auto t0 = Clock::now();
        if (auto r = rt->forward_token(batch[0], kPrefix, true); !r) return state.SkipWithError("forward failed");
        // The first three of the 13 passes are warm-up. Each of the other ten adds a tenth of its
        // time, so the sum is their mean.
        if (i >= 3) single += std::chrono::duration<double>(Clock::now() - t0).count() / 10;
    }
    double total = 0;
    for (auto _ : state) {
        rt->truncate_cache(kPrefix);
        const auto t0 = Clock::now();
        auto rows = rt->forward_all_logits(batch, kPrefix);
        // This clock covers the forward pass alone, while the time the library reports also
        // includes cutting back the cache.
        total += std::chrono::duration<double>(Clock::now() - t0).count();
        if (!rows) return state.SkipWithError(rows.error().message().c_str());
        benchmark::DoNotOptimize(rows->data());
    }
    const auto iterations = static_cast<double>(state.iterations());
    // Mean time of a batch over the time of one pass: 0.6 s for 4 iterations against 0.1 s gives
    // 1.5.
    if (iterations > 0 && single > 0) state.counters["vs_single"] = total / iterations / single;
}

// Returns the seconds of one generation, or -1 when it fails, in which case out is left as it was.
// The prefix cache is cleared before the clock starts, so the prompt is worked through again in
// each run.
double generate_once(ModelRuntime& rt, const GenerationOptions& options, GenerationResult* out) {
    rt.clear_prefix_cache();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = generate_raw(rt, "Once upon a time", options);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) return -1;
    if (out != nullptr) *out = *r;
    return s;
}

void BM_Generate(benchmark::State& state, const std::string& name) {
    const Pair* pair = pair_of(name);
    if (pair == nullptr) return state.SkipWithError("model pair not available");
    const uint64_t draft_tokens = static_cast<uint64_t>(state.range(0));
    GenerationOptions options;
    options.temperature = 0.0f;
    options.max_tokens = kGenerated;
    double plain_rate = 0;
    {
        // The inner scope destroys the plain runtime before the next one is loaded, so the two are
        // not held in memory together.
        auto plain = load(*pair, 0, state);
        if (!plain) return;
        GenerationResult r;
        (void)generate_once(*plain, options, nullptr);  // warm-up: every layer staged
        double s = 0;
        for (int i = 0; i < 3; ++i) s += generate_once(*plain, options, &r);
        // r holds only the last of the three runs, and its token count stands for each of them: 48
        // tokens per run and 1.2 s in all give 120 tok/s.
        if (s > 0) plain_rate = 3.0 * static_cast<double>(r.generated_tokens) / s;
    }
    // With draft_tokens at 0 this is a second plain runtime, so its speedup should come out near 1
    // and shows how much the measurement varies.
    auto rt = load(*pair, draft_tokens, state);
    if (!rt) return;
    (void)generate_once(*rt, options, nullptr);
    uint64_t generated = 0, rounds = 0, drafted = 0, accepted = 0;
    double seconds = 0;
    for (auto _ : state) {
        GenerationResult r;
        const double s = generate_once(*rt, options, &r);
        if (s < 0) return state.SkipWithError("generation failed");
        seconds += s;
        generated += r.generated_tokens;
        rounds += r.speculative_rounds;
        drafted += r.drafted_tokens;
        accepted += r.accepted_tokens;
    }
    const double rate = seconds > 0 ? static_cast<double>(generated) / seconds : 0;
    state.counters["tok/s"] = rate;
    state.counters["generated/run"] = static_cast<double>(generated) / static_cast<double>(state.iterations());
    // Without proposals or rounds these counters are left out, which also avoids dividing by zero.
    // For the second, 48 tokens in 16 rounds give 3.
    if (drafted > 0) state.counters["acceptance"] = static_cast<double>(accepted) / static_cast<double>(drafted);
    if (rounds > 0) state.counters["tokens/main_pass"] = static_cast<double>(generated) / static_cast<double>(rounds);
    if (plain_rate > 0) state.counters["speedup"] = rate / plain_rate;
}

void register_all() {
    // name ends with each turn of the loop, so every registered benchmark keeps its own copy.
    for (const std::string name : {"stories", "memory"}) {
        benchmark::RegisterBenchmark(("Verify/" + name).c_str(), BM_Verify, name)
            ->ArgName("positions")
            ->Arg(1)
            ->Arg(2)
            ->Arg(5)
            ->Arg(6)
            ->Arg(17)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("Generate/" + name).c_str(), BM_Generate, name)
            ->ArgName("draft_tokens")
            ->Arg(0)
            ->Arg(1)
            ->Arg(5)
            ->Arg(16)
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Registering records only names and arguments. Models are written when a benchmark first asks
    // for its pair, so a pair excluded by the filter is never made.
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
