// Chunking throughput on Markdown of 1 and 16 MiB with the stores' settings (900 / 150).
// Target: the 16 MiB run within 20x the 1 MiB time, and at least 20 MB/s.
#include "engine/runtime/retrieval/doc_chunk.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Headings, paragraphs of words, lists, code fences and the odd long line without spaces,
// some of it outside ASCII.
std::string markdown(size_t bytes) {
    std::string out;
    out.reserve(bytes + 4096);
    size_t section = 0;
    while (out.size() < bytes) {
        out += "## Section " + std::to_string(section) + " ##\n\n";
        for (int p = 0; p < 4; ++p) {
            for (int w = 0; w < 90; ++w) {
                out += (w % 13 == 0) ? "caf\xc3\xa9" : "lorem";
                out += (w % 17 == 16) ? ".\n" : " ";
            }
            out += "\n\n";
        }
        out += "- item one\n- item two\r\n- item three\n\n```\nint main() { return 0; }\n```\n\n";
        if (section % 7 == 0) out += std::string(1500, 'x') + "\n\n";
        ++section;
    }
    out.resize(bytes);
    return out;
}

void BM_ChunkDocument(benchmark::State& state) {
    const std::string text = markdown(static_cast<size_t>(state.range(0)) << 20);
    size_t chunks = 0;
    for (auto _ : state) {
        auto out = halvoren::retrieval::chunk_document(text, 900, 150);
        chunks = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_ChunkDocument)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_Sha256Hex(benchmark::State& state) {
    const std::string text = markdown(16u << 20);
    for (auto _ : state) benchmark::DoNotOptimize(halvoren::retrieval::sha256_hex(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Sha256Hex)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
