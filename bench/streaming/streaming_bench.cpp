// Streams every layer of a synthetic GGUF (>= 1 GiB, written to a private temporary
// directory) through the prefetcher with a cold page cache, and reads the same bytes
// with plain sequential 4 MiB preads, then prints both rates and their ratio.
//   streaming_bench [--layers=N] [--dir=PATH] plus Google Benchmark flags
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/gguf_model.h"
#include "engine/core/model_layout.h"
#include "engine/io_streamer/prefetcher.h"
#include "platform/file.h"
#include "tests/support/gguf_writer.h"

namespace {

using namespace halvoren;

// Filled once in main and only read by the benchmarks. data_start and data_end are file offsets
// that bound the tensor bytes, with data_end one past the last.
struct Fixture {
    std::string dir;
    std::string path;
    GgufModel model;
    ModelLayout layout;
    uint64_t data_start = 0;
    uint64_t data_end = 0;
};

// Google Benchmark calls the functions with nothing but a State, so the fixture reaches them
// through this pointer. It refers to a local of main, which outlives the runs.
Fixture* g_fx = nullptr;
// Both rates are written by RatioReporter while the benchmarks run and printed by main afterwards.
// They stay 0 if a filter leaves the benchmark out.
double g_prefetch_gbps = 0;
double g_pread_gbps = 0;

// 34 MiB per layer: q 8, k 2, up 12, down 12.
std::string write_model(const std::string& dir, int layers) {
    testing::GgufWriter w;
    w.kv_string("general.architecture", "llama").kv_u32("llama.block_count", static_cast<uint32_t>(layers));
    w.alignment(4096);
    for (int l = 0; l < layers; ++l) {
        const std::string b = "blk." + std::to_string(l) + ".";
        w.tensor(b + "attn_q.weight", {2048, 1024}, testing::ggml_id::kF32);
        w.tensor(b + "attn_k.weight", {512, 1024}, testing::ggml_id::kF32);
        w.tensor(b + "ffn_up.weight", {3072, 1024}, testing::ggml_id::kF32);
        w.tensor(b + "ffn_down.weight", {1024, 3072}, testing::ggml_id::kF32);
    }
    // The built image is written out without tensor data. fill() writes that later in 4 MiB
    // pieces, so more than 1 GiB never has to sit in memory at once.
    w.data_size(0);
    const std::string path = dir + "/synthetic.gguf";
    testing::GgufWriter::Built built = w.build();
    testing::write_file(path, built.bytes);
    return path;
}

// Writes the bytes from `from` up to but not including `to`, repeating one 4 MiB pattern. Nothing
// compares the contents afterwards, so the pattern only has to be real written data and not a hole
// in the file. Any failure aborts, since a partly filled file would make the rates meaningless.
void fill(const std::string& path, uint64_t from, uint64_t to) {
    auto f = platform::File::open(path, platform::OpenMode::ReadWrite);
    if (!f) std::abort();
    std::vector<std::byte> chunk(4 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = std::byte(static_cast<uint8_t>(i * 2654435761u >> 13));
    for (uint64_t off = from; off < to; off += chunk.size()) {
        const uint64_t n = std::min<uint64_t>(chunk.size(), to - off);
        if (!f->write_all_at(off, {chunk.data(), static_cast<size_t>(n)})) std::abort();
    }
    // The data has to be on disk before drop_cache is of use: Linux does not discard dirty pages
    // on a DontNeed hint.
    if (!f->sync_data()) std::abort();
}

// Called with timing paused before each iteration, so that a pass does not read what the pass
// before it left in the page cache.
void drop_cache(const std::string& path) {
    auto f = platform::File::open(path, platform::OpenMode::Read);
    if (!f) std::abort();
    f->advise(platform::AccessHint::DontNeed, 0, 0);
}

// One iteration streams all layers in order through a new Prefetcher, whose creation is not timed.
// The benchmark's argument is the number of I/O workers, 1 or 2 as registered below.
void BM_PrefetcherColdCache(benchmark::State& state) {
    StreamerConfig c;
    c.ring_slots = 4;
    c.io_workers = static_cast<size_t>(state.range(0));
    c.evict_os_cache = true;
    const uint32_t n = static_cast<uint32_t>(g_fx->layout.layers.size());
    uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        drop_cache(g_fx->path);
        auto p = Prefetcher::create(g_fx->model, g_fx->layout.layers, c);
        if (!p) {
            state.SkipWithError(p.error().message().c_str());
            return;
        }
        state.ResumeTiming();
        // One slot is for the layer in use and the rest for layers on their way. With 4 slots,
        // layers 0, 1 and 2 are requested up front; holding layer 0 then requests layer 3, which
        // fills the ring. With 32 layers the last request is for layer 31, made while layer 28 is
        // held.
        const uint32_t ahead = static_cast<uint32_t>(c.ring_slots - 1);
        for (uint32_t l = 0; l < ahead && l < n; ++l) (void)p->fetch_layer(l);
        for (uint32_t l = 0; l < n; ++l) {
            auto s = p->acquire_layer(l);
            if (!s) {
                state.SkipWithError(s.error().message().c_str());
                return;
            }
            // Requested before the current layer is released, so reading goes on while this one is
            // in use. Raising the distance above ring_slots - 1 would ask for more layers than
            // there are slots.
            if (l + ahead < n) (void)p->fetch_layer(l + ahead);
            benchmark::DoNotOptimize(s->bytes().data());
            bytes += s->bytes_read;
            (void)p->release_layer(std::move(*s), false);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    // kIsRate divides the total over all iterations by the measured time, which is wall time
    // because of UseRealTime. GB here means 1e9 bytes, so 32 layers (1088 MiB) count as about 1.14
    // GB per iteration.
    state.counters["GB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e9, benchmark::Counter::kIsRate);
}

// The baseline: one thread, one buffer and one read at a time over the same byte range.
void BM_PlainPreadColdCache(benchmark::State& state) {
    std::vector<std::byte> buf(4 << 20);
    uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        drop_cache(g_fx->path);
        auto f = platform::File::open(g_fx->path, platform::OpenMode::Read);
        if (!f) std::abort();
        f->advise(platform::AccessHint::Sequential);
        state.ResumeTiming();
        for (uint64_t off = g_fx->data_start; off < g_fx->data_end; off += buf.size()) {
            // The last read is cut at data_end. One layer of 34 MiB takes eight full reads and one
            // of 2 MiB.
            const uint64_t n = std::min<uint64_t>(buf.size(), g_fx->data_end - off);
            auto got = f->read_at(off, {buf.data(), static_cast<size_t>(n)});
            // A short read aborts, because counting n bytes for it would overstate the rate.
            if (!got || *got != n) std::abort();
            benchmark::DoNotOptimize(buf.data());
            bytes += n;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["GB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e9, benchmark::Counter::kIsRate);
}

// Remembers each run's GB/s for the ratio printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("GB/s");
            // Skips the mean, median and similar rows that repetitions add, so that only real runs
            // set the rates.
            if (it == r.counters.end() || r.aggregate_name != "") continue;
            const std::string name = r.benchmark_name();
            double v = it->second.value;
            // The prefetcher runs once per worker count and the best is kept; the plain read has
            // one configuration, so its latest value stands.
            if (name.find("Prefetcher") != std::string::npos) g_prefetch_gbps = std::max(g_prefetch_gbps, v);
            if (name.find("PlainPread") != std::string::npos) g_pread_gbps = v;
        }
        // The base class prints the usual table; without this call the results would not be shown.
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(BM_PlainPreadColdCache)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PrefetcherColdCache)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    int layers = 32;  // 32 x 34 MiB = 1088 MiB
    std::string base = std::filesystem::temp_directory_path().string();
    // Arguments not recognised here are passed on to Google Benchmark, which expects the program
    // name first.
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--layers=", 9) == 0) layers = std::atoi(argv[i] + 9);
        else if (std::strncmp(argv[i], "--dir=", 6) == 0) base = argv[i] + 6;
        else rest.push_back(argv[i]);
    }
    std::string tmpl = base + "/halvoren-stream-XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl holds the real directory name from here
    // on.
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    Fixture fx;
    fx.dir = tmpl;
    fx.path = write_model(fx.dir, layers);
    {
        // The tensor bytes are not in the file yet, so the check that tensors lie within it is
        // turned off. The offsets needed by fill() come from this parse, which is why opening
        // comes first.
        auto m = GgufModel::open(fx.path, GgufParseLimits{.check_tensor_bounds = false});
        if (!m) {
            std::fprintf(stderr, "%s\n", m.error().message().c_str());
            return 1;
        }
        fx.model = std::move(*m);
    }
    fx.data_start = fx.model.tensors.front().abs_offset;
    // The largest end over all tensors is taken, so the result does not depend on which one is
    // listed last.
    for (const GgufTensorInfo& t : fx.model.tensors) fx.data_end = std::max(fx.data_end, t.abs_offset + t.byte_size);
    fill(fx.path, fx.model.tensor_data_offset, fx.data_end);
    fx.layout = ModelLayout::from_gguf(fx.model);
    g_fx = &fx;
    std::printf("synthetic model: %d layers, %.1f MiB of tensor data in %s\n", layers,
                static_cast<double>(fx.data_end - fx.data_start) / (1 << 20), fx.dir.c_str());

    int rest_argc = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_argc, rest.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("plain pread (4 MiB): %.3f GB/s\nprefetcher (best):   %.3f GB/s\nratio prefetcher/pread: %.3f\n",
                g_pread_gbps, g_prefetch_gbps, g_pread_gbps > 0 ? g_prefetch_gbps / g_pread_gbps : 0.0);
    // Removes the model file together with its directory, after the last benchmark has finished
    // with it.
    std::filesystem::remove_all(fx.dir);
    return 0;
}
