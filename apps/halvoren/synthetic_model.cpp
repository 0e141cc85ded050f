/*
 * Builds a complete GGUF model in memory and can store it in, and later remove it from, a
 * temporary folder of its own. A list of tensors is made first, its matrices filled with sine and
 * cosine rows that go through the quantize kernels. The file is then laid out as header, metadata,
 * tensor descriptors and data, and the list's order sets both the descriptors and the data.
 * Nothing depends on time or random numbers, so the bytes depend only on the chosen variant. Row
 * sizes that do not fit a quantized format abort the process; folder and file errors are returned.
 */
#include "apps/halvoren/synthetic_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "engine/compute/kernels/quantize_q4_0.h"
#include "engine/compute/kernels/quantize_q8_0.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/file_ops.h"
#include "platform/private_temp_directory.h"

namespace halvoren {
namespace {

constexpr uint32_t kGgufMagic = 0x46554747;  // "GGUF"
constexpr uint32_t kGgufVersion = 3;
constexpr uint64_t kAlignment = 32;
constexpr uint32_t kTypeU32 = 4;
constexpr uint32_t kTypeString = 8;
constexpr uint32_t kGgmlF32 = 0;
constexpr uint32_t kGgmlQ4_0 = 2;
constexpr uint32_t kGgmlQ8_0 = 8;

constexpr uint32_t kLayers = 4;
// write_synthetic_q8_0_rows has its 272-byte row size written out for this width, so the two must
// change together.
constexpr uint64_t kWidth = 256;
// Follows from the head counts in build_synthetic_model: 256 / 8 heads = 32 values per head, times
// 4 KV heads = 128.
constexpr uint64_t kKvWidth = 128;
constexpr uint64_t kFfn = 512;
constexpr uint64_t kVocab = 32;
constexpr uint64_t kExperts = 4;

struct SyntheticTensor {
    std::string name;
    std::vector<uint64_t> dims;  // innermost first
    uint32_t type = kGgmlF32;
    // Already encoded as `type` says; it is copied into the file with no check against `dims`, so
    // whoever fills it must keep the two in step.
    std::vector<uint8_t> data;
};

// Writes the low byte first whatever the host's byte order, so the version 3 becomes 03 00 00 00.
void put_u32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// A GGUF string is a 64-bit byte count followed by the bytes, with no terminating zero.
void put_text(std::vector<uint8_t>& b, std::string_view s) {
    put_u64(b, s.size());
    b.insert(b.end(), s.begin(), s.end());
}
// Counts from the start of `b` itself: 33 bytes grow to 64, while 0 or 32 bytes stay as they are.
void pad_to_alignment(std::vector<uint8_t>& b) {
    while (b.size() % kAlignment != 0) b.push_back(0);
}

std::vector<uint8_t> f32_bytes(std::span<const float> values) {
    std::vector<uint8_t> out(values.size() * 4);
    std::memcpy(out.data(), values.data(), out.size());  // little-endian host
    return out;
}

std::vector<uint8_t> ones(uint64_t n) { return f32_bytes(std::vector<float>(n, 1.0f)); }

// Stops the process because the row writers return plain bytes and have no way to report an error.
[[noreturn]] void internal_fault(const char* what) {
    std::fprintf(stderr, "internal error: %s\n", what);
    std::abort();
}

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& from) { to.insert(to.end(), from.begin(), from.end()); }

// Gives 38 tensors for the dense variant (2 + 4 layers of 9) and 42 for the other (2 + 4 layers of
// 10). Each entry's dims are innermost first while the row writers take the row count first, so
// {kWidth, kKvWidth} pairs with kKvWidth rows of kWidth values.
std::vector<SyntheticTensor> synthetic_tensors(bool moe) {
    std::vector<SyntheticTensor> t;
    t.push_back({"token_embd.weight", {kWidth, kVocab}, kGgmlQ8_0, write_synthetic_q8_0_rows(kVocab, 0.1f)});
    for (uint32_t l = 0; l < kLayers; ++l) {
        // Shifts the waves per layer, from 0.25 for layer 0 to 1.0 for layer 3, so that layers do
        // not repeat each other's matrices; the small additions below do the same within a layer.
        const float p = static_cast<float>(l + 1) * 0.25f;
        const std::string blk = fmt::format("blk.{}.", l);
        t.push_back({blk + "attn_norm.weight", {kWidth}, kGgmlF32, ones(kWidth)});
        t.push_back({blk + "attn_q.weight", {kWidth, kWidth}, kGgmlQ4_0, write_synthetic_q4_0_rows(kWidth, kWidth, p)});
        t.push_back({blk + "attn_k.weight", {kWidth, kKvWidth}, kGgmlQ8_0, write_synthetic_q8_0_rows(kKvWidth, p + 0.1f)});
        t.push_back({blk + "attn_v.weight", {kWidth, kKvWidth}, kGgmlQ8_0, write_synthetic_q8_0_rows(kKvWidth, p + 0.2f)});
        t.push_back({blk + "attn_output.weight", {kWidth, kWidth}, kGgmlQ4_0,
                     write_synthetic_q4_0_rows(kWidth, kWidth, p + 0.3f)});
        t.push_back({blk + "ffn_norm.weight", {kWidth}, kGgmlF32, ones(kWidth)});
        if (!moe) {
            t.push_back({blk + "ffn_gate.weight", {kWidth, kFfn}, kGgmlQ4_0, write_synthetic_q4_0_rows(kFfn, kWidth, p + 0.4f)});
            t.push_back({blk + "ffn_up.weight", {kWidth, kFfn}, kGgmlQ4_0, write_synthetic_q4_0_rows(kFfn, kWidth, p + 0.5f)});
            // The shape is turned round against gate and up: 256 rows of 512 values, each row 512
            // / 32 * 18 = 288 bytes.
            t.push_back({blk + "ffn_down.weight", {kFfn, kWidth}, kGgmlQ4_0, write_synthetic_q4_0_rows(kWidth, kFfn, p + 0.6f)});
            continue;
        }
        // One row of kWidth scores per expert, kept as F32 and the same in every layer because no
        // phase goes into it.
        std::vector<float> router(kExperts * kWidth);
        for (size_t k = 0; k < router.size(); ++k) router[k] = std::sin(static_cast<float>(k) * 0.13f);
        t.push_back({blk + "ffn_gate_inp.weight", {kWidth, kExperts}, kGgmlF32, f32_bytes(router)});
        // Experts are joined back to back, which makes the expert the outermost dimension, as the
        // three-part dims below state. For gate that is 4 * 512 rows of 144 bytes, 294912 bytes in
        // all.
        std::vector<uint8_t> gate, up, down;
        for (uint64_t e = 0; e < kExperts; ++e) {
            const float q = static_cast<float>(e) * 0.17f + p;
            append(gate, write_synthetic_q4_0_rows(kFfn, kWidth, q));
            append(up, write_synthetic_q4_0_rows(kFfn, kWidth, q + 0.05f));
            append(down, write_synthetic_q4_0_rows(kWidth, kFfn, q + 0.09f));
        }
        t.push_back({blk + "ffn_gate_exps.weight", {kWidth, kFfn, kExperts}, kGgmlQ4_0, std::move(gate)});
        t.push_back({blk + "ffn_up_exps.weight", {kWidth, kFfn, kExperts}, kGgmlQ4_0, std::move(up)});
        t.push_back({blk + "ffn_down_exps.weight", {kFfn, kWidth, kExperts}, kGgmlQ4_0, std::move(down)});
    }
    t.push_back({"output_norm.weight", {kWidth}, kGgmlF32, ones(kWidth)});
    return t;
}

}  // namespace

std::string synthetic_model_file_name(std::string_view kind, uint32_t process_id) {
    return fmt::format("halvoren_bench_synthetic_{}_{}.gguf", kind, process_id);
}

std::vector<uint8_t> write_synthetic_q8_0_rows(uint64_t rows, float phase) {
    // A Q8_0 block packs 32 values into 34 bytes, a 2-byte scale and 32 signed bytes, so 256
    // values take 8 * 34 = 272.
    std::vector<uint8_t> out(rows * 272);
    std::vector<float> row(kWidth);
    for (uint64_t i = 0; i < rows; ++i) {
        for (uint64_t j = 0; j < kWidth; ++j) {
            // The sum is formed in integers and converted once; regrouping it in floating point
            // could change the rounding and with it the bytes written. Row 1, column 2 gives 33 *
            // 0.05 + phase.
            const float x = static_cast<float>(19 * i + 7 * j) * 0.05f + phase;
            row[j] = 0.25f * std::sin(x);
        }
        if (!quantize_f32_to_q8_0(row, std::span<uint8_t>(out.data() + i * 272, 272))) internal_fault("valid Q8_0 row");
    }
    return out;
}

std::vector<uint8_t> write_synthetic_q4_0_rows(uint64_t rows, uint64_t row_len, float phase) {
    // Checked before the division below, which would cut a length of 48 down to one block and size
    // the row at 18 bytes.
    if (row_len == 0 || row_len % 32 != 0) internal_fault("valid Q4_0 row");
    // A Q4_0 block packs 32 values into 18 bytes, a 2-byte scale and 16 bytes of 4-bit values, so
    // 256 values take 144.
    const uint64_t row_bytes = row_len / 32 * 18;
    std::vector<uint8_t> out(rows * row_bytes);
    std::vector<float> row(row_len);
    for (uint64_t i = 0; i < rows; ++i) {
        for (uint64_t j = 0; j < row_len; ++j) {
            const float x = static_cast<float>(13 * i + 5 * j) * 0.04f + phase;
            row[j] = 0.25f * std::cos(x);
        }
        if (!quantize_f32_to_q4_0(row, std::span<uint8_t>(out.data() + i * row_bytes, row_bytes))) {
            internal_fault("valid Q4_0 row");
        }
    }
    return out;
}

void write_gguf_kv_string(std::vector<uint8_t>& buffer, std::string_view key, std::string_view text) {
    put_text(buffer, key);
    put_u32(buffer, kTypeString);
    put_text(buffer, text);
}

void write_gguf_kv_u32(std::vector<uint8_t>& buffer, std::string_view key, uint32_t value) {
    put_text(buffer, key);
    put_u32(buffer, kTypeU32);
    put_u32(buffer, value);
}

std::vector<uint8_t> build_synthetic_model(std::string_view kind) {
    const bool moe = kind == "moe";
    const std::vector<SyntheticTensor> tensors = synthetic_tensors(moe);

    std::vector<uint8_t> file;
    put_u32(file, kGgufMagic);
    put_u32(file, kGgufVersion);
    put_u64(file, tensors.size());
    // Must equal the number of write_gguf_kv calls below, 8 plus the 2 expert entries: a reader
    // uses it to tell where the metadata ends and the descriptors begin.
    put_u64(file, moe ? 10 : 8);
    write_gguf_kv_string(file, "general.architecture", "llama");
    write_gguf_kv_string(file, "general.name", moe ? "Halvoren-Bench-MoE-4x256" : "Halvoren-Bench-Dense-256");
    write_gguf_kv_u32(file, "llama.block_count", kLayers);
    write_gguf_kv_u32(file, "llama.context_length", 256);
    write_gguf_kv_u32(file, "llama.embedding_length", kWidth);
    write_gguf_kv_u32(file, "llama.attention.head_count", 8);
    write_gguf_kv_u32(file, "llama.attention.head_count_kv", 4);
    write_gguf_kv_u32(file, "llama.feed_forward_length", kFfn);
    if (moe) {
        write_gguf_kv_u32(file, "llama.expert_count", kExperts);
        write_gguf_kv_u32(file, "llama.expert_used_count", 2);
    }

    // The data is gathered in its own buffer first because the descriptors, which come earlier in
    // the file, need each tensor's offset.
    std::vector<uint8_t> data;
    std::vector<uint64_t> offsets;
    for (const SyntheticTensor& t : tensors) {
        // Padding comes before the offset is taken, so each offset is a multiple of 32. The first
        // tensor sits at 0 and takes 32 * 272 = 8704 bytes, so the next starts at 8704.
        pad_to_alignment(data);
        offsets.push_back(data.size());
        append(data, t.data);
    }
    for (size_t i = 0; i < tensors.size(); ++i) {
        put_text(file, tensors[i].name);
        put_u32(file, static_cast<uint32_t>(tensors[i].dims.size()));
        for (const uint64_t d : tensors[i].dims) put_u64(file, d);
        put_u32(file, tensors[i].type);
        // Relative to the start of the data section, not of the file.
        put_u64(file, offsets[i]);
    }
    // The data section has to start on a 32-byte boundary of the file; only then are the offsets,
    // aligned within `data`, aligned in the file too.
    pad_to_alignment(file);
    append(file, data);
    return file;
}

std::expected<std::string, RuntimeError> write_synthetic_model(std::string_view kind) {
    auto folder = platform::create_private_temp_directory(platform::temp_directory(), "halvoren_bench_");
    if (!folder) return std::unexpected(RuntimeError::io(folder.error()));
    const std::string path = *folder + "/" + synthetic_model_file_name(kind, platform::current_process_id());
    const std::vector<uint8_t> bytes = build_synthetic_model(kind);
    auto file = platform::File::open(path, platform::OpenMode::Truncate, 0600);
    if (!file) {
        (void)platform::remove_empty_directory(*folder);  // nothing was written
        return std::unexpected(RuntimeError::io(file.error()));
    }
    if (auto w = file->write_all_at(0, std::as_bytes(std::span(bytes))); !w) return std::unexpected(RuntimeError::io(w.error()));
    file->close();
    return path;
}

std::expected<void, RuntimeError> remove_synthetic_model(const std::string& path) {
    // The file goes first because only an empty folder can be removed; if this fails, the folder
    // is left alone.
    if (auto r = platform::remove_file(path); !r) return std::unexpected(RuntimeError::io(r.error()));
    const size_t slash = path.rfind('/');
    // A bare file name has no folder part, so there is nothing more to remove.
    if (slash == std::string::npos) return {};
    if (auto r = platform::remove_empty_directory(path.substr(0, slash)); !r) {
        return std::unexpected(RuntimeError::io(r.error()));
    }
    return {};
}

}  // namespace halvoren
