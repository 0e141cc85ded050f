/*
 * Builds llama GGUF files from a shape and a weight type, and works out how much weight data and
 * arithmetic one token costs on them. Both halves start from tensors_of, which fixes each tensor's
 * name, size, type and offset, so the reported costs follow the layout that is written. For a
 * file, header turns that list into metadata and a tensor table, and ensure_model_file then
 * streams the weights in the same order. The offsets in the table hold only while the writer keeps
 * to that order and padding.
 */
#include "bench/decode_large/bench_model_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace halvoren::bench {
namespace {

// The header writes no alignment key, so readers assume GGUF's default of 32. Another value here
// would need that key in the metadata as well.
constexpr uint64_t kAlignment = 32;

// One entry of the tensor table. The offset counts from the start of the data section, not from
// the start of the file, so it does not depend on the header's length.
struct TensorSpec {
    std::string name;
    uint64_t cols, rows;  // ne[0], ne[1]; rows 1 for a vector
    GgmlType type;
    uint64_t offset = 0;
    uint64_t bytes = 0;
};

// Each row is stored as whole blocks, so cols must be a multiple of the block size; the division
// would drop a remainder. A Q4_0 row of 2048 weights is 64 blocks of 18 bytes, 1152 bytes.
uint64_t tensor_bytes(GgmlType type, uint64_t cols, uint64_t rows) {
    return cols / ggml_block_size(type) * ggml_block_bytes(type) * rows;
}

std::vector<TensorSpec> tensors_of(const ModelShape& s, GgmlType type) {
    // Width of the key and value projections, which shrinks when heads share them: the 1B shape
    // has 2048 / 32 * 4 = 256, while the 7B shape keeps its full 4096.
    const uint64_t kv = s.width / s.heads * s.kv_heads;
    const GgmlType output = type == GgmlType::Q4_K ? GgmlType::Q6_K : type;
    std::vector<TensorSpec> t;
    t.push_back({"token_embd.weight", s.width, s.vocab, type});
    t.push_back({"output_norm.weight", s.width, 1, GgmlType::F32});
    t.push_back({"output.weight", s.width, s.vocab, output});
    for (uint64_t l = 0; l < s.layers; ++l) {
        const std::string p = "blk." + std::to_string(l) + ".";
        t.push_back({p + "attn_norm.weight", s.width, 1, GgmlType::F32});
        t.push_back({p + "attn_q.weight", s.width, s.width, type});
        t.push_back({p + "attn_k.weight", s.width, kv, type});
        t.push_back({p + "attn_v.weight", s.width, kv, type});
        t.push_back({p + "attn_output.weight", s.width, s.width, type});
        t.push_back({p + "ffn_norm.weight", s.width, 1, GgmlType::F32});
        t.push_back({p + "ffn_gate.weight", s.width, s.ffn, type});
        t.push_back({p + "ffn_up.weight", s.width, s.ffn, type});
        t.push_back({p + "ffn_down.weight", s.ffn, s.width, type});
    }
    uint64_t at = 0;
    for (auto& x : t) {
        x.offset = at;
        x.bytes = tensor_bytes(x.type, x.cols, x.rows);
        // Rounds the end of this tensor up to the next aligned offset: an end at 100 puts the next
        // tensor at 128. The byte count itself excludes the padding.
        at = (at + x.bytes + kAlignment - 1) / kAlignment * kAlignment;
    }
    return t;
}

// Append-only buffer for the GGUF header. Numbers are copied in the host's byte order, which
// matches the file format on little-endian machines.
struct Bytes {
    std::vector<uint8_t> v;
    uint64_t keys = 0;  // metadata entries written
    // The kv_ methods all come through here, so keys stays equal to the number of entries that the
    // header must declare. The value type is GGUF's number for it: 4 for u32, 6 for f32, 7 for
    // bool, 8 for a string and 9 for an array.
    void key(std::string_view k, uint32_t value_type) {
        str(k);
        u32(value_type);
        ++keys;
    }
    void u32(uint32_t x) { raw(&x, 4); }
    void u64(uint64_t x) { raw(&x, 8); }
    void f32(float x) { raw(&x, 4); }
    void raw(const void* p, size_t n) { v.insert(v.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n); }
    // GGUF strings carry a 64-bit length and no terminating zero.
    void str(std::string_view s) {
        u64(s.size());
        raw(s.data(), s.size());
    }
    void kv_u32(std::string_view k, uint32_t x) {
        key(k, 4);
        u32(x);
    }
    void kv_f32(std::string_view k, float x) {
        key(k, 6);
        f32(x);
    }
    void kv_str(std::string_view k, std::string_view x) {
        key(k, 8);
        str(x);
    }
    void kv_bool(std::string_view k, bool x) {
        key(k, 7);
        v.push_back(x ? 1 : 0);
    }
    // An array's key, type, element type and count; the elements follow.
    void kv_array(std::string_view k, uint32_t element_type, uint64_t count) {
        // The caller must append exactly count elements of this type next, without calling key for
        // them. A reader finds the following entry only by walking past them, so a wrong count
        // garbles the rest of the header.
        key(k, 9);
        u32(element_type);
        u64(count);
    }
};

// A chat template in the [INST] form; the runtime picks that form for these files anyway.
constexpr std::string_view kChatTemplate =
    "{{ bos_token }}{% for message in messages %}"
    "{% if message['role'] == 'system' %}{{ '<<SYS>>\\n' + message['content'] + '\\n<</SYS>>\\n\\n' }}"
    "{% elif message['role'] == 'user' %}{{ '[INST] ' + message['content'] + ' [/INST]' }}"
    "{% else %}{{ ' ' + message['content'] + ' ' + eos_token }}{% endif %}{% endfor %}";

// A byte-fallback SentencePiece vocabulary of `vocab` pieces: <unk>, <s>, </s>, the 256 byte
// pieces <0x00>..<0xFF>, then tok_N. It is the vocabulary the runtime makes up for a file
// without one, so the files read the same tokens they did before they carried it.
void put_vocabulary(Bytes& b, uint64_t vocab) {
    b.kv_str("tokenizer.ggml.model", "llama");
    b.kv_array("tokenizer.ggml.tokens", 8, vocab);
    // Byte pieces sit three places above their value: id 3 is <0x00> and id 258 is <0xFF>. The
    // token types below use the same boundaries, so both must change together.
    for (uint64_t id = 0; id < vocab; ++id) {
        char piece[32];
        if (id == 0) std::snprintf(piece, sizeof piece, "<unk>");
        else if (id == 1) std::snprintf(piece, sizeof piece, "<s>");
        else if (id == 2) std::snprintf(piece, sizeof piece, "</s>");
        else if (id <= 258) std::snprintf(piece, sizeof piece, "<0x%02X>", static_cast<unsigned>(id - 3));
        else std::snprintf(piece, sizeof piece, "tok_%llu", static_cast<unsigned long long>(id));
        b.str(piece);
    }
    b.kv_array("tokenizer.ggml.scores", 6, vocab);
    for (uint64_t id = 0; id < vocab; ++id) b.f32(0.0f);
    // Unknown 2, control 3, byte 6, normal 1.
    b.kv_array("tokenizer.ggml.token_type", 5, vocab);
    for (uint64_t id = 0; id < vocab; ++id) b.u32(id == 0 ? 2 : id <= 2 ? 3 : id <= 258 ? 6 : 1);
    b.kv_u32("tokenizer.ggml.bos_token_id", 1);
    b.kv_u32("tokenizer.ggml.eos_token_id", 2);
    b.kv_u32("tokenizer.ggml.unknown_token_id", 0);
    b.kv_bool("tokenizer.ggml.add_bos_token", true);
    b.kv_bool("tokenizer.ggml.add_space_prefix", false);
    b.kv_str("tokenizer.chat_template", kChatTemplate);
}

// Produces everything before the weights, in the order GGUF demands: magic, version, tensor count,
// metadata count, metadata, tensor table, padding. The result is padded to a multiple of 32
// because the data section starts at an aligned position.
std::vector<uint8_t> header(const ModelShape& s, GgmlType type, const std::vector<TensorSpec>& t) {
    Bytes b;
    b.raw("GGUF", 4);
    b.u32(3);
    b.u64(t.size());
    // Kept as an index, since the vector may move its storage as entries are added.
    const size_t key_count_at = b.v.size();
    b.u64(0);  // the metadata count, filled in below
    b.kv_str("general.architecture", "llama");
    b.kv_str("general.name", std::string("Halvoren-Bench-") + s.name + "-" + weight_type_word(type));
    b.kv_u32("llama.block_count", static_cast<uint32_t>(s.layers));
    b.kv_u32("llama.context_length", 2048);
    b.kv_u32("llama.embedding_length", static_cast<uint32_t>(s.width));
    b.kv_u32("llama.feed_forward_length", static_cast<uint32_t>(s.ffn));
    b.kv_u32("llama.attention.head_count", static_cast<uint32_t>(s.heads));
    b.kv_u32("llama.attention.head_count_kv", static_cast<uint32_t>(s.kv_heads));
    b.kv_u32("llama.rope.dimension_count", static_cast<uint32_t>(s.width / s.heads));
    b.kv_f32("llama.attention.layer_norm_rms_epsilon", 1e-5f);
    put_vocabulary(b, s.vocab);
    // Must come after the last metadata entry, when keys has its final value.
    std::memcpy(&b.v[key_count_at], &b.keys, 8);
    for (const auto& x : t) {
        b.str(x.name);
        // Vectors are declared with one dimension and matrices with two, row length first.
        const bool vec = x.rows == 1;
        b.u32(vec ? 1 : 2);
        b.u64(x.cols);
        if (!vec) b.u64(x.rows);
        b.u32(ggml_type_id(x.type));
        b.u64(x.offset);
    }
    while (b.v.size() % kAlignment != 0) b.v.push_back(0);
    return b.v;
}

// A SplitMix64 generator: a counter advanced by a fixed odd step and then scrambled, with the
// unsigned arithmetic meant to wrap. The same seed gives the same sequence, so a rewritten file
// gets the same weights.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

// An f16 between 2^-10 and 2^-5, positive: small enough that products of a few thousand
// terms stay far from the f32 range after every layer.
void put_scale(uint8_t* p, Rng& rng) {
    // The exponent field takes 5 to 10 and the sign bit stays clear, so the result is never zero,
    // infinite or NaN. With r = 0 the bits are 0x1400, which is 2^-10.
    const uint64_t r = rng.next();
    const uint16_t h = static_cast<uint16_t>((5 + r % 6) << 10 | (r >> 8 & 0x3FF));
    std::memcpy(p, &h, 2);
}

// Fills a buffer of whole rows. F32 tensors, here the norm vectors, become all ones, so they leave
// the normalised values unscaled.
void fill(std::vector<uint8_t>& buf, GgmlType type, Rng& rng) {
    if (type == GgmlType::F32) {
        const float one = 1.0f;
        for (size_t i = 0; i + 4 <= buf.size(); i += 4) std::memcpy(&buf[i], &one, 4);
        return;
    }
    for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
        const uint64_t r = rng.next();
        std::memcpy(&buf[i], &r, 8);
    }
    const size_t bb = ggml_block_bytes(type);
    // Runs after the random fill, which would otherwise overwrite the scales. Random bits left in
    // a scale could read as infinity or NaN and spread through the forward pass.
    for (size_t off = 0; off + bb <= buf.size(); off += bb) {
        uint8_t* b = &buf[off];
        switch (type) {
            case GgmlType::Q4_K:  // d, dmin
                put_scale(b, rng);
                put_scale(b + 2, rng);
                break;
            case GgmlType::Q6_K:  // d last
                put_scale(b + bb - 2, rng);
                break;
            default:  // Q4_0, Q8_0: d first
                put_scale(b, rng);
                break;
        }
    }
}

// Reports errno, so it belongs directly after the call that failed. The exit leaves a partial file
// behind, which the next attempt truncates.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "decode_large: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void write_all(std::FILE* f, const std::vector<uint8_t>& b, const std::string& path) {
    if (!b.empty() && std::fwrite(b.data(), 1, b.size(), f) != b.size()) die("write " + path);
}

}  // namespace

// These words are part of the cached file names, so changing one makes existing files go unnoticed
// and be written again.
const char* weight_type_word(GgmlType type) {
    switch (type) {
        case GgmlType::Q4_0: return "q4_0";
        case GgmlType::Q4_K: return "q4_k";
        case GgmlType::Q8_0: return "q8_0";
        default: return "other";
    }
}

namespace {
// Bytes of the tensors a decode step reads (all but the embedding rows), of one type or all.
uint64_t decode_step_bytes(const ModelShape& shape, GgmlType type, std::optional<GgmlType> tensor_type) {
    // Sums tensor sizes without the alignment padding, so the result is slightly less than the
    // span in the file.
    uint64_t total = 0;
    for (const auto& t : tensors_of(shape, type)) {
        if (t.name != "token_embd.weight" && (!tensor_type || t.type == *tensor_type)) total += t.bytes;
    }
    return total;
}
}  // namespace

uint64_t token_weight_bytes(const ModelShape& shape, GgmlType type) { return decode_step_bytes(shape, type, std::nullopt); }

uint64_t token_weight_bytes_in(const ModelShape& shape, GgmlType type, GgmlType tensor_type) {
    return decode_step_bytes(shape, type, tensor_type);
}

double token_fused_lanes(const ModelShape& shape, GgmlType type) {
    const double per_product = type == GgmlType::Q4_K || type == GgmlType::Q6_K ? 1.5 : 1.25;
    double products = 0;
    for (const auto& t : tensors_of(shape, type)) {
        // The row test drops the norm vectors and the prefix drops the embedding and output
        // matrices. For the 1B shape this leaves 44,040,192 products a layer, 968,884,224 over 22
        // layers, or 1,211,105,280 lanes at 1.25.
        if (t.rows > 1 && t.name.starts_with("blk.")) products += static_cast<double>(t.rows) * static_cast<double>(t.cols);
    }
    return products * per_product;
}

std::string ensure_model_file(const std::string& dir, const ModelShape& shape, GgmlType type) {
    const std::vector<TensorSpec> t = tensors_of(shape, type);
    const std::vector<uint8_t> head = header(shape, type, t);
    // No padding follows the last tensor, so the file ends with its final byte. This must match
    // what the loop below writes, or the file would be rebuilt on each run.
    const uint64_t size = head.size() + t.back().offset + t.back().bytes;
    const std::string path = dir + "/llama-" + shape.name + "-" + weight_type_word(type) + ".gguf";
    std::error_code ec;
    // A missing file sets ec and falls through to writing. Only the size is compared, so after a
    // change to the fill or seed that keeps the size, cached files must be deleted by hand.
    if (std::filesystem::file_size(path, ec) == size && !ec) return path;
    std::filesystem::create_directories(dir, ec);
    std::fprintf(stderr, "decode_large: writing %s (%.2f GiB) ...\n", path.c_str(), size / 1073741824.0);
    const std::string tmp = path + ".partial";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) die("create " + tmp);
    write_all(f, head, tmp);
    // Type and width enter the seed, so the files differ from each other but each is reproducible.
    Rng rng{0x5EED0000ull + ggml_type_id(type) * 131 + shape.width};
    std::vector<uint8_t> buf;
    uint64_t at = 0;
    for (const auto& x : t) {
        // Here at counts data bytes written since the header; the zeros bring it up to the offset
        // promised in the tensor table.
        if (x.offset > at) {
            write_all(f, std::vector<uint8_t>(x.offset - at, 0), tmp);
            at = x.offset;
        }
        // Row by row in pieces of at most 64 MiB, so a large matrix needs no large buffer.
        const uint64_t row_bytes = x.bytes / x.rows;
        // At least one row, so the loop advances even if a row exceeds 64 MiB. A 1B Q8_0 embedding
        // has rows of 2176 bytes, so its 32,000 rows go out as 30,840 and then 1,160.
        const uint64_t rows_per_piece = std::max<uint64_t>(1, (uint64_t{64} << 20) / row_bytes);
        for (uint64_t r = 0; r < x.rows; r += rows_per_piece) {
            buf.resize(std::min(rows_per_piece, x.rows - r) * row_bytes);
            fill(buf, x.type, rng);
            write_all(f, buf, tmp);
        }
        at += x.bytes;
    }
    // Buffered data may reach the file only at close, so a full disk can show up here. The check
    // has to precede the rename, which makes the file count as finished.
    if (std::fclose(f) != 0) die("close " + tmp);
    if (std::rename(tmp.c_str(), path.c_str()) != 0) die("rename " + tmp);
    return path;
}

}  // namespace halvoren::bench
