// Writes the synthetic model that bench/console/run streams: `layers` llama layers of 34 MiB
// of F32 weights (q 8, k 2, up 12, down 12 MiB), 4096-byte aligned, every data byte written
// (no holes, so a cold read really goes to the disk).
//   write_console_bench_model <path> [layers]   (default 32 layers: 1.06 GiB)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/gguf_model.h"
#include "platform/file.h"
#include "tests/support/gguf_writer.h"
#include "tests/support/tool_arguments.h"

// Writes the file in two stages: first the built header with the tensor table, then the weights
// through a second handle, starting at the data offset the builder reports. Bad arguments return
// 2; a failed open, write, sync or final model check returns 1.
int main(int argc, char** argv) {
    using namespace halvoren;
    constexpr const char* kUsage = "usage: write_console_bench_model [--] <path> [layers]\n";
    if (auto done = testing::take_first_path(argc, argv, kUsage)) return *done;
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string path = argv[1];
    int layers = 32;
    if (argc > 2) {
        char* end = nullptr;
        const long n = std::strtol(argv[2], &end, 10);
        // A number followed by other text, such as "12x", leaves end on the x and is refused. A
        // value too large for long comes back clamped to its limit, so the upper bound catches it.
        if (*argv[2] == '\0' || *end != '\0' || n < 1 || n > 4096) {
            std::fprintf(stderr, "error: layers expects a positive integer up to 4096, got '%s'\n", argv[2]);
            return 2;
        }
        layers = static_cast<int>(n);
    }
    testing::GgufWriter w;
    w.kv_string("general.architecture", "llama").kv_string("general.name", "Halvoren-Console-Bench");
    w.kv_u32("llama.block_count", static_cast<uint32_t>(layers));
    w.alignment(4096);
    for (int l = 0; l < layers; ++l) {
        const std::string b = "blk." + std::to_string(l) + ".";
        w.tensor(b + "attn_q.weight", {2048, 1024}, testing::ggml_id::kF32);
        w.tensor(b + "attn_k.weight", {512, 1024}, testing::ggml_id::kF32);
        w.tensor(b + "ffn_up.weight", {3072, 1024}, testing::ggml_id::kF32);
        w.tensor(b + "ffn_down.weight", {1024, 3072}, testing::ggml_id::kF32);
    }
    w.data_size(0);
    const testing::GgufWriter::Built built = w.build();
    testing::write_file(path, built.bytes);

    // Must equal the sum of the tensor sizes above. Each is a multiple of 4096 bytes, so alignment
    // adds no gaps between them. The cast comes first because 4096 layers make 136 GiB, far beyond
    // 32 bits.
    const uint64_t data_bytes = static_cast<uint64_t>(layers) * 34 * (uint64_t{1} << 20);
    auto f = platform::File::open(path, platform::OpenMode::ReadWrite);
    if (!f) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return 1;
    }
    std::vector<std::byte> chunk(4 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = std::byte(static_cast<uint8_t>(i * 2654435761u >> 13));
    const uint64_t from = built.data_offset, to = built.data_offset + data_bytes;
    // The last chunk may be short: one layer of 34 MiB takes eight chunks of 4 MiB and one of 2
    // MiB.
    for (uint64_t off = from; off < to; off += chunk.size()) {
        const uint64_t n = std::min<uint64_t>(chunk.size(), to - off);
        if (!f->write_all_at(off, {chunk.data(), static_cast<size_t>(n)})) {
            std::fprintf(stderr, "write failed on %s\n", path.c_str());
            return 1;
        }
    }
    if (!f->sync_data()) return 1;
    // The model must open: the tensor table and the file agree.
    if (!GgufModel::open(path)) {
        std::fprintf(stderr, "%s does not open as a model\n", path.c_str());
        return 1;
    }
    return 0;
}
