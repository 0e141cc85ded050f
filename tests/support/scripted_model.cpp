/*
 * Builds a one-layer llama model in memory and writes it to disk. The scripted variant only
 * supplies a weight function; the table variant does the building: it declares metadata and
 * tensors, lets GgufWriter lay them out, then pokes single floats into the finished bytes. The
 * offsets of those floats are worked out here by hand, so the tensor declarations and the offset
 * arithmetic must change together.
 */
#include "tests/support/scripted_model.h"

#include <cstring>

#include "tests/support/gguf_writer.h"

namespace halvoren::testing {

std::string write_scripted_model(const std::string& path, const std::vector<std::string>& pieces,
                                 const std::string& name) {
    constexpr uint32_t kEos = 2;
    constexpr uint64_t kFirstPiece = kScriptedFirstPiece;
    // The script needs at least one piece. Three pieces get the ids 259, 260 and 261, so last is
    // 261: 259 leads to 260, 260 to 261, and 261 to kEos.
    const uint64_t last = kFirstPiece + pieces.size() - 1;
    return write_table_model(path, pieces, name, [&](uint32_t from, uint32_t to) {
        if (from < kFirstPiece) return to == kFirstPiece ? 1.0f : 0.0f;
        if (from == last) return to == kEos ? 1.0f : 0.0f;
        return to == from + 1 ? 1.0f : 0.0f;
    });
}

std::string write_table_model(const std::string& path, const std::vector<std::string>& pieces, const std::string& name,
                              const NextTokenWeight& weight) {
    constexpr uint32_t kEos = 2;
    constexpr uint64_t kFfn = 64;
    // A token's position is its id, and types runs parallel to it, so each token added needs a
    // type added too. The order must match scripted_byte_token and kScriptedFirstPiece.
    std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
    std::vector<int32_t> types = {2, 3, 3};
    for (int b = 0; b < 256; ++b) {
        char text[8];
        std::snprintf(text, sizeof text, "<0x%02X>", b);
        tokens.emplace_back(text);
        types.push_back(6);
    }
    for (const std::string& p : pieces) {
        tokens.push_back(p);
        types.push_back(1);
    }
    const uint64_t vocab = tokens.size();
    // Rounded up to a multiple of 64 and never below vocab, so that each token has a column of its
    // own for its one-hot embedding. Three pieces give 262 tokens and a width of 320.
    const uint64_t width = (vocab + 63) / 64 * 64;

    GgufWriter w;
    w.kv_string("general.architecture", "llama").kv_string("general.name", name);
    w.kv_u32("llama.block_count", 1).kv_u32("llama.context_length", 512).kv_u32("llama.embedding_length",
                                                                                static_cast<uint32_t>(width));
    w.kv_u32("llama.feed_forward_length", kFfn).kv_u32("llama.attention.head_count", 1);
    w.kv_u32("llama.attention.head_count_kv", 1).kv_f32("llama.attention.layer_norm_rms_epsilon", 1e-5f);
    w.kv_string("tokenizer.ggml.model", "llama").kv_string_array("tokenizer.ggml.tokens", tokens);
    w.kv_f32_array("tokenizer.ggml.scores", std::vector<float>(vocab, 0.0f));
    w.kv_i32_array("tokenizer.ggml.token_type", types);
    w.kv_u32("tokenizer.ggml.bos_token_id", 1).kv_u32("tokenizer.ggml.eos_token_id", kEos);

    const uint64_t row_bytes = width * 4;
    // The first five tensors must stay in this order, because the offsets below count on it.
    w.tensor("token_embd.weight", {width, vocab}, ggml_id::kF32);
    w.tensor("output.weight", {width, vocab}, ggml_id::kF32);
    w.tensor("output_norm.weight", {width}, ggml_id::kF32);
    w.tensor("blk.0.attn_norm.weight", {width}, ggml_id::kF32);
    w.tensor("blk.0.ffn_norm.weight", {width}, ggml_id::kF32);
    for (const char* n : {"attn_q", "attn_k", "attn_v", "attn_output"}) {
        w.tensor(std::string("blk.0.") + n + ".weight", {width, width}, ggml_id::kF32);
    }
    w.tensor("blk.0.ffn_gate.weight", {width, kFfn}, ggml_id::kF32);
    w.tensor("blk.0.ffn_up.weight", {width, kFfn}, ggml_id::kF32);
    w.tensor("blk.0.ffn_down.weight", {kFfn, width}, ggml_id::kF32);
    GgufWriter::Built built = w.build();

    // The tensors lie in declaration order at 32-byte alignment from the data section.
    auto align = [](uint64_t x) { return (x + 31) / 32 * 32; };
    const uint64_t embd_at = built.data_offset;
    const uint64_t output_at = embd_at + align(vocab * row_bytes);
    const uint64_t norms_at = output_at + align(vocab * row_bytes);
    auto set = [&](uint64_t at, float v) { std::memcpy(built.bytes.data() + at, &v, 4); };
    for (uint64_t t = 0; t < vocab; ++t) set(embd_at + t * row_bytes + t * 4, 1.0f);
    for (uint64_t to = 0; to < vocab; ++to) {
        for (uint64_t from = 0; from < vocab; ++from) {
            // The logit of `to` is the dot product of its output row with the state, which is
            // one-hot at `from`; hence row `to`, column `from`. Zero weights are not written,
            // which relies on the data section starting out as zeros.
            const float w = weight(static_cast<uint32_t>(from), static_cast<uint32_t>(to));
            if (w != 0.0f) set(output_at + to * row_bytes + from * 4, w);
        }
    }
    // The three norm weights follow the output tensor. They multiply the normalized state, so a
    // zero output_norm would wipe out every logit.
    for (uint64_t n = 0; n < 3; ++n) {
        const uint64_t at = norms_at + n * align(row_bytes);
        for (uint64_t i = 0; i < width; ++i) set(at + i * 4, 1.0f);
    }
    write_file(path, built.bytes);
    return path;
}

}  // namespace halvoren::testing
