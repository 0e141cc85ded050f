// Real-size models, not in CI. Writes once, under build/bench-models/, llama GGUF files of
// the 1B shape (width 2048, 22 layers, FFN 5632, 32 heads, 4 KV heads) and the 7B shape
// (width 4096, 32 layers, FFN 11008, 32 heads) with random weights, in Q4_0, Q4_K (output
// Q6_K) and Q8_0, each only when a run asks for it. Then, in the same run:
//   read GB/s      the machine's streaming read bandwidth over a resident buffer, per
//                  thread count
//   per model and thread count (1, 2, 4, 8), in a process of its own, through load_model
//   and the prefill and forward calls the console's `run` makes:
//     load s       load_model
//     first ms     the pass over a 7-token prompt right after the load, in which every
//                  resident layer is read: the prefetcher's read time (summed over its
//                  I/O threads) and the rate per thread, and the engine's compute time in it;
//                  "steps" is the pass in decode steps, "floor" the least it can be: the 7
//                  tokens' layer products at the FMA cap below, with nothing else taking time
//     decode tok/s 128 greedy tokens after the short prompt; "of bound" is its share of
//                  read bandwidth ÷ weight bytes per token (layers and output matrix), with the
//                  read bandwidth measured in the same process right before the decode; "cap
//                  tok/s" the decode kernels' compute cap (decode_cap.h: their vector operations
//                  per weight byte against the pipe probe, at the FMA peak measured right after
//                  the decode), "of cap" the decode's share of it, "under" the lower of the two
//     prompt tok/s 512 tokens from an empty cache, in the runtime's 128-token runs; "x decode"
//                  is its multiple of the decode rate above, "of FMA cap" its share of the f32
//                  FMA peak (measured right before it, at the same thread count, in the vector
//                  width the kernels use) ÷ the fused lanes of one token's layer products
//     peak GiB     the process's peak resident set
//   then, for the 7B files, decode with one busy loop per logical processor beside it at
//   1 thread, the default count and 8 threads.
//
//   build/bin/decode_large_bench [7b] [1b] [q4_0] [q4_k] [q8_0] [q6_k] [products] [no-load] [pipes] [tiles]
// Defaults: 7b, q4_0 q4_k. "products" adds the per-layer product table; "no-load" skips
// the busy-machine runs; "pipes" prints only the vector pipes' throughput (pipe_probe.h); "tiles"
// only the prompt tiles' share of the FMA cap, one layer's products at a time (run_prompt_tiles;
// q6_k is a type of this run only; HALVOREN_BENCH_PASSES, HALVOREN_BENCH_TILE_TOKENS and
// HALVOREN_BENCH_TILE_MATRIX=rows,cols change it). HALVOREN_BENCH_THREADS (e.g. "1,4"),
// HALVOREN_BENCH_DECODE_TOKENS and HALVOREN_BENCH_PROMPT_TOKENS shorten a run;
// HALVOREN_BENCH_MODELS_DIR moves the cache.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/decode_large/bench_model_file.h"
#include "bench/decode_large/decode_cap.h"
#include "bench/decode_large/fma_peak.h"
#include "bench/decode_large/layer_products.h"
#include "bench/decode_large/model_run.h"
#include "bench/decode_large/pipe_probe.h"
#include "engine/compute/compute_engine.h"

namespace {

using namespace halvoren;
using namespace halvoren::bench;

uint64_t env_count(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

std::vector<uint64_t> thread_counts() {
    std::vector<uint64_t> out;
    const char* v = std::getenv("HALVOREN_BENCH_THREADS");
    std::stringstream in(v != nullptr ? v : "1,2,4,8");
    std::string part;
    while (std::getline(in, part, ',')) {
        const uint64_t t = std::strtoull(part.c_str(), nullptr, 10);
        if (t >= 1 && t <= 8) out.push_back(t);
    }
    return out;
}

// One measurement in a child process: the bench itself with --measure.
int measure_in_child(const std::string& self, const ModelRunRequest& rq) {
    const std::string cmd = "'" + self + "' --measure '" + rq.path + "' " + std::to_string(rq.threads) + " " +
                            std::to_string(rq.short_prompt) + " " + std::to_string(rq.decode_tokens) + " " +
                            std::to_string(rq.long_prompt) + " " + std::to_string(rq.weight_bytes_per_token) + " " +
                            std::to_string(rq.read_gbps) + " " + std::to_string(rq.fused_lanes_per_token) + " " +
                            std::to_string(rq.decode_fma_slots_per_token);
    std::fflush(stdout);
    return std::system(cmd.c_str());
}

std::string models_dir(const char* argv0) {
    if (const char* v = std::getenv("HALVOREN_BENCH_MODELS_DIR")) return v;
    // The bench sits in <build>/bin; the files go beside it in <build>/bench-models.
    const std::filesystem::path exe = std::filesystem::weakly_canonical(std::filesystem::path(argv0));
    return (exe.parent_path().parent_path() / "bench-models").string();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 11 && std::string(argv[1]) == "--measure") {
        ModelRunRequest rq;
        rq.path = argv[2];
        rq.threads = std::strtoull(argv[3], nullptr, 10);
        rq.short_prompt = std::strtoull(argv[4], nullptr, 10);
        rq.decode_tokens = std::strtoull(argv[5], nullptr, 10);
        rq.long_prompt = std::strtoull(argv[6], nullptr, 10);
        rq.weight_bytes_per_token = std::strtoull(argv[7], nullptr, 10);
        rq.read_gbps = std::strtod(argv[8], nullptr);
        rq.fused_lanes_per_token = std::strtod(argv[9], nullptr);
        rq.decode_fma_slots_per_token = std::strtod(argv[10], nullptr);
        return run_model_measurement(rq);
    }
    std::vector<GgmlType> types;
    std::vector<ModelShape> shapes;
    bool products = false, under_load = true, tiles = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "q4_0") types.push_back(GgmlType::Q4_0);
        else if (a == "q4_k") types.push_back(GgmlType::Q4_K);
        else if (a == "q8_0") types.push_back(GgmlType::Q8_0);
        else if (a == "q6_k") types.push_back(GgmlType::Q6_K);
        else if (a == "tiles") tiles = true;
        else if (a == "7b") shapes.push_back(kShape7B);
        else if (a == "1b") shapes.push_back(kShape1B);
        else if (a == "products") products = true;
        else if (a == "no-load") under_load = false;
        else if (a == "pipes") {
            run_pipe_probe();
            return 0;
        }
        else {
            std::fprintf(stderr, "decode_large: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (tiles) {
        // Only the prompt tiles, by default of every type they serve.
        if (types.empty()) types = {GgmlType::Q4_0, GgmlType::Q8_0, GgmlType::Q4_K, GgmlType::Q6_K};
        std::vector<uint64_t> widths;
        for (const ModelShape& shape : shapes) widths.push_back(shape.width);
        run_prompt_tiles(types, widths, thread_counts());
        return 0;
    }
    if (std::find(types.begin(), types.end(), GgmlType::Q6_K) != types.end()) {
        std::fprintf(stderr, "decode_large: q6_k is a type of the tiles run only\n");
        return 2;
    }
    if (types.empty()) types = {GgmlType::Q4_0, GgmlType::Q4_K};
    if (shapes.empty()) shapes = {kShape7B};
    const std::vector<uint64_t> threads = thread_counts();
    const uint64_t decode_tokens = env_count("HALVOREN_BENCH_DECODE_TOKENS", 128);
    const uint64_t prompt_tokens = env_count("HALVOREN_BENCH_PROMPT_TOKENS", 512);
    const std::string self = std::filesystem::weakly_canonical(std::filesystem::path(argv[0])).string();
    const std::string dir = models_dir(argv[0]);

    double bw[9] = {};
    std::printf("read bandwidth:");
    for (uint64_t t : {1, 2, 4, 8}) {
        bw[t] = read_bandwidth(static_cast<unsigned>(t));
        std::printf("  %llu thr %.1f GB/s", static_cast<unsigned long long>(t), bw[t]);
    }
    std::printf("\nf32 FMA peak (%u lanes):", fma_peak_width());
    for (unsigned t : {1u, 2u, 4u, 8u}) std::printf("  %u thr %.1f G lanes/s", t, fma_peak_glanes(t));
    std::printf("\nlogical processors %u, load average at start: ", std::thread::hardware_concurrency());
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        char line[128] = {};
        if (std::fgets(line, sizeof line, f) != nullptr) std::printf("%s", line);
        std::fclose(f);
    }
    std::printf("\n");
    const std::optional<PipeRates> pipes = measure_pipe_rates();
    if (pipes) print_decode_costs(*pipes);

    for (const ModelShape& shape : shapes) {
        for (GgmlType type : types) {
            const std::string path = ensure_model_file(dir, shape, type);
            const uint64_t bytes = token_weight_bytes(shape, type);
            const double lanes = token_fused_lanes(shape, type);
            const double slots = pipes ? token_decode_fma_slots(shape, type, *pipes) : 0.0;
            std::printf("%s %s: %s, %.2f GiB read per token\n", shape.name, weight_type_word(type), path.c_str(),
                        bytes / 1073741824.0);
            print_model_run_heading();
            for (uint64_t t : threads) {
                ModelRunRequest rq{path, t, 7, decode_tokens, prompt_tokens, bytes, bw[t], lanes, slots};
                if (measure_in_child(self, rq) != 0) std::printf("  %3llu  failed\n", static_cast<unsigned long long>(t));
            }
            if (under_load && shape.width == kShape7B.width) {
                BusyLoops busy;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                std::printf("  under load (%u busy loops), decode only:\n", busy.count());
                for (uint64_t t : {uint64_t{1}, uint64_t{0}, uint64_t{8}}) {
                    ModelRunRequest rq{path, t, 7, std::max<uint64_t>(decode_tokens / 4, 8), 0, bytes, bw[t == 0 ? 8 : t],
                                       lanes, slots};
                    if (measure_in_child(self, rq) != 0) std::printf("  %3llu  failed\n", static_cast<unsigned long long>(t));
                }
            }
            std::printf("\n");
        }
    }
    if (products) run_layer_products(types, bw);
    return 0;
}
