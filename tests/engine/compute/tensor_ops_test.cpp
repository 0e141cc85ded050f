/*
 * Checks the float tensor operations (norms, rotary positions, activations, expert routing,
 * embedding lookup, expert slices, Q4_0 packing) on small inputs whose results can be worked out
 * by hand. Each test builds its own data, so none depends on another or on running order. In-place
 * operations run on copies when the original is still needed for comparison. Failures come back as
 * error values, and the tests pin their names and numbers or their message text, so rewording an
 * error or reordering the checks behind it can break a test.
 */
#include "engine/compute/tensors/tensor_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "engine/compute/kernels/quantize_q4_0.h"
#include "engine/core/gguf_model.h"
#include "engine/io_streamer/moe_expert_store.h"

namespace halvoren {
namespace {

TEST(TensorOps, RmsNormShapes) {
    std::vector<float> empty;
    // Empty input is an error even though the three lengths agree, so the mismatch reads 0 against
    // 0.
    EXPECT_EQ(rms_norm(empty, empty, empty, 1e-5f).error(), ComputeError::dimension_mismatch("rms_norm", 0, 0));
    std::vector<float> x = {3.0f, 4.0f}, w = {1.0f, 2.0f}, out(2);
    ASSERT_TRUE(rms_norm(out, x, w, 0.0f).has_value());
    // The mean square is (9 + 16) / 2 = 12.5, and epsilon 0 keeps it exact. The second output is 4
    // * 2 * r = 8r, with the weight applied after the division.
    const float r = 1.0f / std::sqrt(12.5f);
    EXPECT_FLOAT_EQ(out[0], 3.0f * r);
    EXPECT_FLOAT_EQ(out[1], 8.0f * r);
    std::vector<float> w3(3);
    EXPECT_EQ(rms_norm(out, x, w3, 0.0f).error(), ComputeError::dimension_mismatch("rms_norm", 2, 3));
}

// The weight's length selects the mode: 128 values normalise each of the 32 heads separately,
// while 32 * 128 = 4096 values normalise the whole row with one common scale.
TEST(TensorOps, RmsNormHeadsChoosesPerHeadOrWhole) {
    std::vector<float> x(32 * 128);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 97) - 48.0f;
    std::vector<float> per_head = x, whole = x;
    std::vector<float> w128(128, 1.0f), w4096(4096, 1.0f), w64(64, 1.0f);
    ASSERT_TRUE(rms_norm_heads_inplace(per_head, 32, 128, w128, 1e-6f).has_value());
    ASSERT_TRUE(rms_norm_heads_inplace(whole, 32, 128, w4096, 1e-6f).has_value());
    // With unit weights, a head normalised by itself must end with a mean square of 1, whatever
    // its input values were.
    for (size_t h = 0; h < 32; ++h) {
        float ss = 0;
        for (size_t j = 0; j < 128; ++j) ss += per_head[h * 128 + j] * per_head[h * 128 + j];
        EXPECT_NEAR(ss / 128.0f, 1.0f, 1e-3f);
    }
    EXPECT_NE(per_head, whole);
    // A length that fits neither mode is reported against the per-head length, 128, not against
    // 4096.
    EXPECT_EQ(rms_norm_heads_inplace(x, 32, 128, w64, 1e-6f).error(),
              ComputeError::dimension_mismatch("rms_norm_heads_inplace weight", 128, 64));
    // The weight length is wrong here too, so this also pins that the zero head size is reported
    // first.
    EXPECT_EQ(rms_norm_heads_inplace(x, 32, 0, w64, 1e-6f).error().context, "rms_norm_heads_inplace vec");
}

TEST(TensorOps, LayerNorm) {
    std::vector<float> x = {1.0f, 2.0f, 3.0f, 4.0f}, w(4, 2.0f), b(4, 0.5f), out(4);
    ASSERT_TRUE(layer_norm(out, x, w, std::span<const float>(b), 0.0f).has_value());
    // The mean is 2.5 and the variance divides by n, not n - 1: (2.25 + 0.25 + 0.25 + 2.25) / 4 =
    // 1.25. The result is about -1.342 * 2 + 0.5 = -2.183.
    EXPECT_NEAR(out[0], (1.0f - 2.5f) / std::sqrt(1.25f) * 2.0f + 0.5f, 1e-6f);
    std::vector<float> b3(3);
    EXPECT_EQ(layer_norm(out, x, w, std::span<const float>(b3), 0.0f).error(),
              ComputeError::dimension_mismatch("layer_norm bias", 4, 3));
}

TEST(TensorOps, RopeLayoutsAndPartialRotation) {
    std::vector<float> base(128);
    std::iota(base.begin(), base.end(), 1.0f);
    // Split-half with rope_dim 64 touches pairs (i, i + 32) for i < 32 and nothing past 64.
    auto x = base;
    ASSERT_TRUE(apply_rope_scaled_inplace(x, 1, 128, 64, 7, 10000.0f, 1.0f, true).has_value());
    for (size_t i = 64; i < 128; ++i) EXPECT_EQ(x[i], base[i]);
    EXPECT_NE(x[0], base[0]);
    EXPECT_NE(x[32], base[32]);
    // Pair 0 has frequency 1, so its angle is the position itself, 7 radians. The same sine and
    // cosine serve the interleaved case below.
    const float a = base[0], b = base[32], c = std::cos(7.0f), s = std::sin(7.0f);
    EXPECT_NEAR(x[0], a * c - b * s, 1e-4f);
    EXPECT_NEAR(x[32], a * s + b * c, 1e-4f);
    // Interleaved pairs (0, 1).
    auto y = base;
    ASSERT_TRUE(apply_rope_scaled_inplace(y, 1, 128, 128, 7, 10000.0f, 1.0f, false).has_value());
    EXPECT_NEAR(y[0], base[0] * c - base[1] * s, 1e-4f);
    // rope_dim 0 rotates 2 elements; 300 the whole head.
    auto z = base;
    ASSERT_TRUE(apply_rope_scaled_inplace(z, 1, 128, 0, 7, 10000.0f, 1.0f, true).has_value());
    EXPECT_NE(z[0], base[0]);
    for (size_t i = 2; i < 128; ++i) EXPECT_EQ(z[i], base[i]);
    auto full = base;
    ASSERT_TRUE(apply_rope_scaled_inplace(full, 1, 128, 300, 7, 10000.0f, 1.0f, true).has_value());
    // Element 127 is the second half of the last pair, (63, 127), so a change there shows the
    // rotation reached the end of the head.
    EXPECT_NE(full[127], base[127]);
    // Position 0 is the identity; scale 4 at 40 equals scale 1 at 10; scale <= 0 counts as 1.
    auto p0 = base;
    ASSERT_TRUE(apply_rope_scaled_inplace(p0, 1, 128, 128, 0, 10000.0f, 1.0f, true).has_value());
    EXPECT_EQ(p0, base);
    auto s4 = base, s1 = base, s0 = base;
    ASSERT_TRUE(apply_rope_scaled_inplace(s4, 1, 128, 128, 40, 10000.0f, 4.0f, true).has_value());
    ASSERT_TRUE(apply_rope_scaled_inplace(s1, 1, 128, 128, 10, 10000.0f, 1.0f, true).has_value());
    ASSERT_TRUE(apply_rope_scaled_inplace(s0, 1, 128, 128, 10, 10000.0f, 0.0f, true).has_value());
    // Exact equality holds because the scale divides the position, and 40 / 4 is exactly 10.
    EXPECT_EQ(s4, s1);
    EXPECT_EQ(s0, s1);
    const auto bad_text = ComputeError::invalid_config("RoPE head_dim and rope_dim must be positive even integers");
    std::vector<float> six(6), one(1);
    // The first call has an odd rope_dim with a valid head_dim, the second an odd head_dim with a
    // valid rope_dim. Both give the same message.
    EXPECT_EQ(apply_rope_scaled_inplace(six, 1, 6, 3, 1, 10000.0f, 1.0f, true).error().message(), bad_text.message());
    EXPECT_EQ(apply_rope_scaled_inplace(one, 1, 1, 2, 1, 10000.0f, 1.0f, true).error().message(), bad_text.message());
}

TEST(TensorOps, ActivationsAndAdds) {
    std::vector<float> g = {1.0f, -2.0f}, u = {2.0f, 3.0f};
    auto s = g;
    ASSERT_TRUE(swiglu_inplace(s, u).has_value());
    EXPECT_FLOAT_EQ(s[0], 1.0f / (1.0f + std::exp(-1.0f)) * 2.0f);
    auto e = g;
    ASSERT_TRUE(geglu_inplace(e, u).has_value());
    // 0.8411920 is the tanh approximation of GELU at 1. The erf form gives about 0.8413447, which
    // this tolerance rejects.
    EXPECT_NEAR(e[0], 0.8411920f * 2.0f, 1e-5f);
    std::vector<float> three(3);
    EXPECT_EQ(swiglu_inplace(three, u).error(), ComputeError::dimension_mismatch("swiglu_inplace", 3, 2));
    EXPECT_EQ(add_assign(three, u).error(), ComputeError::dimension_mismatch("add_assign", 3, 2));
    ASSERT_TRUE(add_scaled_assign(g, u, 0.5f).has_value());
    // g is still unmodified because the activations ran on copies: -2 + 0.5 * 3 = -0.5.
    EXPECT_FLOAT_EQ(g[1], -0.5f);
}

TEST(TensorOps, MoeRouting) {
    const std::vector<float> logits = {1.0f, 3.0f, 3.0f, 0.0f};
    auto top2 = moe_route_top_k(logits, 2, true);
    ASSERT_EQ(top2.size(), 2u);
    // Experts 1 and 2 tie at 3.0, and the lower index comes first.
    EXPECT_EQ(top2[0].expert, 1u);
    EXPECT_EQ(top2[1].expert, 2u);
    // Weights are normalised over the chosen experts. A softmax over the four logits would give
    // about 0.458 here instead of 0.5.
    EXPECT_FLOAT_EQ(top2[0].weight, 0.5f);
    EXPECT_FLOAT_EQ(top2[1].weight, 0.5f);
    // A k above the number of experts is capped at that number, and the order stays by falling
    // logit: 1, 2, 0, 3.
    auto all = moe_route_top_k(logits, 10, false);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2].expert, 0u);
    EXPECT_EQ(all[3].expert, 3u);
    EXPECT_TRUE(moe_route_top_k({}, 2, true).empty());
    EXPECT_TRUE(moe_route_top_k(logits, 0, true).empty());
    const std::vector<float> with_nan = {NAN, 1.0f, 2.0f};
    auto r = moe_route_top_k(with_nan, 1, true);
    // With a NaN among the logits the test fixes just the number of routes, not which expert is
    // picked.
    ASSERT_EQ(r.size(), 1u);
}

TEST(TensorOps, EmbeddingRowBounds) {
    std::vector<float> table(3 * 32);
    std::iota(table.begin(), table.end(), 0.0f);
    std::vector<uint8_t> bytes(table.size() * 4);
    std::memcpy(bytes.data(), table.data(), bytes.size());
    std::vector<float> out(32);
    ASSERT_TRUE(dequantize_embedding_row(bytes, 32, GgmlType::F32, 2, out).has_value());
    // Row 2 starts at element 2 * 32 = 64, and the table holds its own indices.
    EXPECT_EQ(out[0], 64.0f);
    // Token 3 is one past the last row: it needs (3 + 1) * 128 = 512 bytes and the table has 384.
    EXPECT_EQ(dequantize_embedding_row(bytes, 32, GgmlType::F32, 3, out).error(),
              ComputeError::invalid_buffer_size("dequantize_embedding_row", 512, 384));
    // 2^62 * 128 is 2^69, which wraps to 0 in 64 bits. Without the overflow check this id would
    // look like row 0.
    EXPECT_EQ(dequantize_embedding_row(bytes, 32, GgmlType::F32, uint64_t{1} << 62, out).error().message(),
              ComputeError::invalid_config("token_id byte offset overflow").message());
    std::vector<float> short_out(31);
    EXPECT_EQ(dequantize_embedding_row(bytes, 32, GgmlType::F32, 0, short_out).error(),
              ComputeError::dimension_mismatch("dequantize_embedding_row", 32, 31));
}

TEST(TensorOps, ExpertSlicesNeedAllThree) {
    GgufModel model;
    // Appends a tensor description and returns its index, which is how a payload slice refers to
    // its tensor.
    auto add = [&](std::string name, uint8_t dims) {
        GgufTensorInfo t;
        t.name = std::move(name);
        t.n_dims = dims;
        t.dims = {32, 4, 1, 1};
        model.tensors.push_back(t);
        return model.tensors.size() - 1;
    };
    ExpertPayload payload;
    payload.layer_index = 3;
    payload.expert_id = 7;
    payload.data = AlignedBuffer::zeroed(4096, 64);
    payload.data.set_len(4096);
    payload.slices.push_back({add("blk.3.ffn_gate.7.weight", 2), 0, 512, TensorRole::FfnExpert, true});
    payload.slices.push_back({add("blk.3.ffn_down.7.weight", 2), 512, 512, TensorRole::FfnExpert, true});
    auto missing_up = expert_payload_slices(payload, model);
    EXPECT_EQ(missing_up.error(), ComputeError::missing_expert_tensor(3, 7, "ffn_up"));
    payload.slices.push_back({add("blk.3.ffn_up.7.weight", 2), 1024, 512, TensorRole::FfnExpert, true});
    auto ok = expert_payload_slices(payload, model);
    ASSERT_TRUE(ok.has_value());
    // Dimension 0 is the row length, so dims {32, 4} become 4 rows of 32 columns.
    EXPECT_EQ(ok->up.rows, 4u);
    EXPECT_EQ(ok->up.cols, 32u);
    // This slice ends at 4000 + 512 = 4512, past the 4096-byte payload. The valid ffn_up slice is
    // still listed, so a bad extra slice fails the call rather than being passed over.
    payload.slices.push_back({add("blk.3.ffn_up.7.weight", 2), 4000, 512, TensorRole::FfnExpert, true});
    EXPECT_EQ(expert_payload_slices(payload, model).error().message(),
              ComputeError::invalid_config("ExpertPayload slice bytes out of bounds").message());
    // The replacement lies within the payload, so the dimension count is what fails.
    payload.slices.back() = {add("blk.3.ffn_up.7.weight", 1), 0, 16, TensorRole::FfnExpert, true};
    EXPECT_EQ(expert_payload_slices(payload, model).error().message(),
              ComputeError::invalid_config("MoE expert weight tensor must have at least 2 dimensions").message());
}

TEST(TensorOps, QuantizeQ4_0) {
    std::vector<float> zeros(32, 0.0f);
    std::vector<uint8_t> out(18);
    ASSERT_TRUE(quantize_f32_to_q4_0(zeros, out).has_value());
    EXPECT_EQ((out[0] | (out[1] << 8)) & 0x7FFF, 0);  // d = 0 (0 / -8 keeps the sign bit)
    // Code 8 stands for zero in Q4_0, as decoding subtracts 8, so two zeros pack into 0x88.
    for (size_t i = 2; i < 18; ++i) EXPECT_EQ(out[i], 0x88);
    std::vector<float> neg(32, 1.0f);
    neg[5] = -4.0f;  // largest magnitude is negative: d = -4 / -8 = 0.5
    ASSERT_TRUE(quantize_f32_to_q4_0(neg, out).has_value());
    EXPECT_EQ(out[0] | (out[1] << 8), 0x3800);  // +0.5 in binary16
    // The low half of code byte 5 holds element 5; the two bytes before the codes are the scale.
    EXPECT_EQ(out[2 + 5] & 0x0F, 0);            // -4 / 0.5 + 8.5 floors to 0
    // 48 values are one and a half blocks, and a partial block is refused rather than padded.
    std::vector<float> bad(48);
    EXPECT_EQ(quantize_f32_to_q4_0(bad, out).error(), ComputeError::dimension_mismatch(
                                                          "row_byte_size (must be non-zero multiple of block_size)", 32, 48));
    // One block takes 2 scale bytes and 16 code bytes, so 17 is one short.
    std::vector<uint8_t> small(17);
    EXPECT_EQ(quantize_f32_to_q4_0(zeros, small).error(),
              ComputeError::invalid_buffer_size("quantize_f32_to_q4_0", 18, 17));
}

}  // namespace
}  // namespace halvoren
