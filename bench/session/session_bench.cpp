// Per-token hot paths of a generation: one sampler call over a large vocabulary, and the
// JSON-mode masking pass (decode every entry, ask the guard) that precedes it. Also the
// prompt side: encoding 1 MiB of C++ source with a Llama 3 vocabulary, cut by the fixed
// piece table and by the model's own split.
//
// The encode benchmarks read the whole vocabulary from HALVOREN_BENCH_VOCAB (written by
// tests/tools/write_tokenizer_vocab.mjs); without it they use the cut vocabulary of the
// session test fixture, which merges less.
#include "engine/runtime/decoding/json_mode_guard.h"
#include "engine/runtime/decoding/sampler.h"
#include "engine/runtime/tokenizer/tokenizer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Times the work done for each generated token, and the splitting and encoding of a long prompt. A
// sine of the index supplies repeatable logits to the sampler benchmarks and the masking pass. The
// prompt side rests on two inputs that are built on first use and kept for the process: the C++
// text from source_text and the tokenizers from llama3_tokenizer. BM_SplitSource1MiB runs only the
// split over the same text, so its time can be set against that of the full encode.
std::vector<float> make_logits(size_t n) {
    std::vector<float> logits(n);
    for (size_t i = 0; i < n; ++i) logits[i] = std::sin(static_cast<float>(i) * 0.013f) * 6.0f;
    return logits;
}

void BM_SampleDefaults(benchmark::State& state) {
    const auto logits = make_logits(static_cast<size_t>(state.range(0)));
    std::vector<uint32_t> history(512, 7);
    halvoren::Sampler sampler(halvoren::GenerationOptions{});
    for (auto _ : state) benchmark::DoNotOptimize(sampler.sample(logits, history));
}
BENCHMARK(BM_SampleDefaults)->Arg(32000)->Arg(151936)->Arg(262144);

// The history is empty here, so this run differs from BM_SampleDefaults in two ways, not in top_k
// alone.
void BM_SampleNoTopK(benchmark::State& state) {
    const auto logits = make_logits(static_cast<size_t>(state.range(0)));
    halvoren::GenerationOptions options;
    options.top_k = 0;
    halvoren::Sampler sampler(options);
    for (auto _ : state) benchmark::DoNotOptimize(sampler.sample(logits, {}));
}
BENCHMARK(BM_SampleNoTopK)->Arg(151936);

void BM_JsonMaskPass(benchmark::State& state) {
    const auto tokenizer = halvoren::Tokenizer::synthetic(static_cast<size_t>(state.range(0)));
    const auto logits = make_logits(tokenizer.vocab_size());
    std::vector<float> masked(logits.size());
    // The guard starts four containers deep (object, array, object, array) and inside the number
    // 2, where JSON allows another digit, a comma or a closing bracket but not a letter such as x.
    // The loop calls accepts and never feed, so each pass judges the vocabulary from this same
    // prefix.
    halvoren::JsonModeGuard guard;
    (void)guard.feed("{\"items\": [{\"a\": [1, 2");
    for (auto _ : state) {
        size_t accepted = 0;
        for (uint32_t id = 0; id < logits.size(); ++id) {
            const auto piece = tokenizer.decode_token(id, true);
            // The guard comes last in the chain, so stop tokens and entries that decode to nothing
            // are rejected without asking it.
            const bool keep = !tokenizer.is_stop_token(id) && !piece.empty() && guard.accepts(piece);
            // Rejected entries keep their slot with minus infinity, so an index in masked is still
            // a token id.
            masked[id] = keep ? logits[id] : -std::numeric_limits<float>::infinity();
            accepted += keep;
        }
        benchmark::DoNotOptimize(accepted);
    }
}
BENCHMARK(BM_JsonMaskPass)->Arg(151936);

std::string unhex(const std::string& h) {
    std::string out;
    // A lone dash stands for an empty string, which a field read with >> could not express.
    // Otherwise each pair of digits gives one byte: "4869" becomes "Hi", and an odd last digit is
    // dropped.
    if (h == "-") return out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Token and merge lines of a vocabulary file in the test fixture format.
halvoren::TokenizerSource load_vocabulary() {
    const char* env = std::getenv("HALVOREN_BENCH_VOCAB");
    // A variable that is set but empty counts as unset.
    const std::string path = env != nullptr && *env != '\0'
                                 ? std::string(env)
                                 : std::string(HALVOREN_SOURCE_DIR) + "/tests/engine/runtime/session/data/tokenizer_llama3.txt";
    halvoren::TokenizerSource s;
    s.byte_level = true;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::string tag;
        ls >> tag;
        if (tag == "token") {
            uint32_t id = 0, type = 0;
            float score = 0;
            std::string text;
            // The id and score are read only to reach the text after them. A token's index in the
            // vector comes from the order of the lines, not from its id.
            ls >> id >> type >> score >> text;
            s.tokens.push_back(unhex(text));
            s.token_types.push_back(type);
        } else if (tag == "merge") {
            std::string rule;
            ls >> rule;
            s.merges.push_back(unhex(rule));
        }
    }
    return s;
}

// 1 MiB of this project's own C++ sources, files in name order, repeated as needed.
const std::string& source_text() {
    static const std::string text = [] {
        constexpr size_t kSize = size_t{1} << 20;
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::recursive_directory_iterator(std::string(HALVOREN_SOURCE_DIR) + "/engine")) {
            const auto ext = e.path().extension();
            if (e.is_regular_file() && (ext == ".cpp" || ext == ".h")) files.push_back(e.path());
        }
        // Directory iteration has no specified order, so sorting keeps the text the same for the
        // same source tree.
        std::sort(files.begin(), files.end());
        std::string all;
        // The check for an empty list matters because without files the text would never grow and
        // the loop would not end.
        while (!files.empty() && all.size() < kSize) {
            for (const auto& f : files) {
                std::ifstream in(f, std::ios::binary);
                all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                if (all.size() >= kSize) break;
            }
        }
        // Taking the smaller size means the text is only ever cut, never padded with zero bytes.
        all.resize(std::min(all.size(), kSize));
        return all;
    }();
    return text;
}

// Builds one tokenizer per splitting kind and reuses it. The returned reference holds until a call
// adds another kind, since growing the vector may move its elements; each benchmark therefore
// fetches one and uses it straight away.
const halvoren::Tokenizer& llama3_tokenizer(halvoren::PreTokenizer pre) {
    static const halvoren::TokenizerSource source = load_vocabulary();
    static std::vector<std::pair<halvoren::PreTokenizer, halvoren::Tokenizer>> built;
    for (const auto& [p, t] : built) {
        if (p == pre) return t;
    }
    // A copy is taken because create receives its source by move, and the loaded vocabulary is
    // needed again for the next kind.
    halvoren::TokenizerSource s = source;
    s.pre_tokenizer = pre;
    built.emplace_back(pre, std::move(*halvoren::Tokenizer::create(std::move(s))));
    return built.back().second;
}

// range(0): 0 = the fixed piece table (files without or with an unknown
// "tokenizer.ggml.pre"), 1 = "llama-bpe".
halvoren::PreTokenizer pre_of(int64_t arg) {
    return arg == 0 ? halvoren::PreTokenizer::fixed_table : halvoren::PreTokenizer::llama3;
}

void BM_EncodeSource1MiB(benchmark::State& state) {
    // Tokenizer and text are fetched before the loop, so loading the vocabulary and reading the
    // files are not timed.
    const auto& tokenizer = llama3_tokenizer(pre_of(state.range(0)));
    const std::string& text = source_text();
    size_t tokens = 0;
    for (auto _ : state) {
        const auto ids = tokenizer.encode(text, halvoren::kBosNone);
        tokens = ids.size();
        benchmark::DoNotOptimize(ids.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["vocab"] = static_cast<double>(tokenizer.vocab_size());
}
BENCHMARK(BM_EncodeSource1MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SplitSource1MiB(benchmark::State& state) {
    const auto pre = pre_of(state.range(0));
    const std::string& text = source_text();
    for (auto _ : state) {
        const auto pieces = halvoren::split_pre_tokenizer_pieces(pre, text);
        benchmark::DoNotOptimize(pieces.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitSource1MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
