// The GPU KV cache and the GPU-resident layer path against the fake driver.
#include <gtest/gtest.h>

#include <random>

#include "tests/engine/compute/gpu/gpu_test_support.h"
#include "tests/engine/compute/random_blocks.h"

namespace halvoren {
namespace {

using testing::FakeCudaTest;
using testing::kGiB;
using testing::kMiB;

// Weights of one dense layer, owned here; view() hands out the layer description.
struct LayerData {
    uint64_t e = 32, n_heads = 2, n_kv = 1, head_dim = 16, ffn = 64;
    GgmlType type = GgmlType::F32;
    // Kept in the order q, k, v, output, gate, up, down. view() pairs them with shapes and slots
    // by index, so the three lists must change together.
    std::vector<std::vector<uint8_t>> mats;
    std::vector<float> attn_norm, ffn_norm;

    // Builds the seven matrices from a fixed seed, so equal arguments give equal bytes. Types
    // other than F32 are filled block by block, which requires e, heads × hd and ffn, the column
    // counts, to be multiples of the block size.
    LayerData(uint64_t e_, uint64_t heads, uint64_t kv, uint64_t hd, uint64_t ffn_, GgmlType t)
        : e(e_), n_heads(heads), n_kv(kv), head_dim(hd), ffn(ffn_), type(t) {
        std::mt19937_64 rng(42);
        const uint64_t block = t == GgmlType::F32 ? 1 : ggml_block_size(t);
        const uint64_t q = heads * hd, k = kv * hd;
        // Rows by columns, so output size comes first. With e = 32, 2 heads, 1 KV head and
        // head_dim 16, q is 32 × 32 while k and v are 16 × 32.
        for (auto [rows, cols] : {std::pair{q, e}, {k, e}, {k, e}, {e, q}, {ffn, e}, {ffn, e}, {e, ffn}}) {
            std::vector<uint8_t> bytes;
            for (uint64_t r = 0; r < rows; ++r) {
                auto row = testing::random_row(t, cols / block, rng);
                bytes.insert(bytes.end(), row.begin(), row.end());
            }
            mats.push_back(std::move(bytes));
        }
        // The norms are plain floats whatever type the matrices have, and view() labels them F32
        // accordingly.
        attn_norm = testing::random_floats(e, rng, 0.5f, 1.5f);
        ffn_norm = testing::random_floats(e, rng, 0.5f, 1.5f);
    }

    // The returned description holds spans into this object, so the LayerData must outlive each
    // use of it. A test may alter fields of the returned copy without touching the data here.
    GpuDenseLayer view(uint64_t start, uint64_t n_tokens, uint32_t layer = 0) const {
        GpuDenseLayer d;
        d.start_position = start;
        d.n_tokens = n_tokens;
        d.embedding_length = e;
        d.n_heads = n_heads;
        d.n_kv_heads = n_kv;
        d.head_dim = head_dim;
        d.rope_dim = head_dim;
        d.layer_index = layer;
        const uint64_t q = n_heads * head_dim, k = n_kv * head_dim;
        const std::pair<uint64_t, uint64_t> shapes[] = {{q, e}, {k, e}, {k, e}, {e, q}, {ffn, e}, {ffn, e}, {e, ffn}};
        MatrixView* slots[] = {&d.attn_q, &d.attn_k, &d.attn_v, &d.attn_output, &d.ffn_gate, &d.ffn_up, &d.ffn_down};
        // Uses one index for storage, shape and destination; a mismatch in order would give a
        // matrix the wrong dimensions or, between equal shapes such as gate and up, go unseen.
        for (int i = 0; i < 7; ++i) *slots[i] = MatrixView{mats[i], shapes[i].first, shapes[i].second, type};
        auto bytes = [](const std::vector<float>& v) {
            return std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4);
        };
        d.attn_norm = WeightView{bytes(attn_norm), e, GgmlType::F32};
        d.ffn_norm = WeightView{bytes(ffn_norm), e, GgmlType::F32};
        return d;
    }
};

class FullResident : public FakeCudaTest {};

TEST_F(FullResident, KvCacheArgumentChecksTouchNothing) {
    auto acc = load_ok();
    ASSERT_TRUE(acc);
    fake_->reset();
    // The arguments are layers, KV heads, head_dim and positions. Each call breaks one of them,
    // with zero refused in each place.
    EXPECT_FALSE(acc->alloc_gpu_kv_cache(2, 2, 0, 16));
    EXPECT_FALSE(acc->alloc_gpu_kv_cache(2, 2, 257, 16));
    EXPECT_FALSE(acc->alloc_gpu_kv_cache(0, 2, 64, 16));
    EXPECT_FALSE(acc->alloc_gpu_kv_cache(2, 0, 64, 16));
    EXPECT_FALSE(acc->alloc_gpu_kv_cache(2, 2, 64, 0));
    EXPECT_FALSE(acc->alloc_gpu_kv_cache(UINT64_MAX / 4, 2, 64, 1u << 20));  // total overflows
    // The refusals must come before the first driver call, so not even the context is made
    // current.
    EXPECT_TRUE(fake_->log().empty());
    EXPECT_EQ(acc->gpu_resident_kv_bytes(), 0u);
    // 256 is accepted, where 257 was refused above.
    EXPECT_TRUE(acc->alloc_gpu_kv_cache(2, 2, 256, 16));
}

TEST_F(FullResident, KvCacheFitsOrNot) {
    // 32 layers × 8 KV heads × 128 × 4,096 positions × 2 bytes × K and V = 512 MiB.
    fake_->set_memory(8 * kGiB, 8 * kGiB);
    auto acc = load_ok();
    ASSERT_TRUE(acc);
    ASSERT_TRUE(acc->alloc_gpu_kv_cache(32, 8, 128, 4096));
    EXPECT_EQ(acc->gpu_resident_kv_bytes(), 536'870'912u);
    // The live bytes equal the cache size exactly, so no other device buffer exists at this point.
    EXPECT_EQ(fake_->live_bytes(), 536'870'912u);
    // 600 MiB free: 120 MiB reserve + 512 MiB do not fit, and the old cache is gone.
    fake_->set_memory(600 * kMiB, 8 * kGiB);
    // 120 + 512 = 632 MiB is more than the 600 free. After such a refusal the caller has no cache
    // at all, not the earlier one, and must not run layers on the device.
    EXPECT_FALSE(acc->alloc_gpu_kv_cache(32, 8, 128, 4096));
    EXPECT_EQ(acc->gpu_resident_kv_bytes(), 0u);
    EXPECT_EQ(fake_->live_bytes(), 0u);
}

TEST_F(FullResident, FailedAllocationFreesThisCallsBuffers) {
    auto acc = load_ok();
    ASSERT_TRUE(acc);
    // Four layers need eight buffers, K and V for each. Five succeed before the fault, and those
    // five have to be freed again.
    fake_->fail("cuMemAlloc", 2, 5);  // the sixth buffer: layer 2's K
    EXPECT_FALSE(acc->alloc_gpu_kv_cache(4, 1, 64, 8));
    EXPECT_EQ(fake_->live_allocations(), 0u);
    EXPECT_EQ(acc->gpu_resident_kv_bytes(), 0u);
}

TEST_F(FullResident, AllocationResetsTheWeightBudget) {
    auto acc = load_ok();
    ASSERT_TRUE(acc);
    std::vector<float> w(64 * 1024, 0.25f), x(1024, 1.0f), out(64);
    const MatmulItem item{std::span(reinterpret_cast<const uint8_t*>(w.data()), w.size() * 4), out, 64, GgmlType::F32};
    ASSERT_TRUE(acc->matmul_group(1024, x, 1, std::span(&item, 1)));
    const uint64_t cached = acc->cache_stats().resident_bytes;
    // 64 × 1024 floats of 4 bytes: 256 KiB of weights that stay resident while the KV cache is
    // allocated.
    ASSERT_EQ(cached, 256 * 1024u);
    fake_->set_memory(3 * kGiB, 8 * kGiB);
    ASSERT_TRUE(acc->alloc_gpu_kv_cache(2, 1, 64, 8));
    // The budget covers resident weights too, while the free figure describes memory beyond them,
    // so the cached bytes are added back. The reserve here is 288 MiB, not the 320 MiB cap used at
    // load.
    EXPECT_EQ(acc->cache_budget(), cached + cuda::saturating_u64(0.95 * static_cast<double>(3 * kGiB - 288 * kMiB)));
}

class NoMemInfoResident : public FakeCudaTest {};
TEST_F(NoMemInfoResident, BudgetLosesTheCacheBytes) {
    fake_->set_memory(0, 4 * kGiB);
    auto acc = load_ok();
    ASSERT_TRUE(acc);
    const uint64_t before = acc->cache_budget();
    ASSERT_TRUE(acc->alloc_gpu_kv_cache(32, 8, 128, 4096));
    // Without a free figure there is nothing new to measure, so the 512 MiB taken by the KV cache
    // are subtracted from the budget set at load.
    EXPECT_EQ(acc->cache_budget(), before - 536'870'912u);
}

TEST_F(FullResident, LayerNeedsTheCacheToCoverItsPositions) {
    auto acc = load_ok();
    ASSERT_TRUE(acc);
    const LayerData data(32, 2, 1, 16, 64, GgmlType::F32);
    std::vector<float> hidden(8 * 32, 0.1f);
    // The rows are uploaded first so that the failure that follows can only be due to the absent
    // KV cache.
    ASSERT_TRUE(acc->gpu_begin_forward(hidden, 8, 32));
    const auto no_cache = acc->gpu_forward_dense_layer(data.view(0, 8));
    ASSERT_FALSE(no_cache);
    EXPECT_EQ(no_cache.error(),
              ComputeError::invalid_config("CudaAccelerator::gpu_forward_dense_layer KV-cache not initialized or out of bounds"));
    ASSERT_TRUE(acc->alloc_gpu_kv_cache(1, 1, 16, 4096));
    // Positions 4090 to 4097 would run past the 4096 the cache holds.
    EXPECT_FALSE(acc->gpu_forward_dense_layer(data.view(4090, 8)));
    EXPECT_FALSE(acc->gpu_forward_dense_layer(data.view(0, 8, 1)));  // layer 1 of a 1-layer cache
    // 4088 + 8 = 4096 ends exactly at the limit. The earlier positions were never filled, so the
    // check is about bounds and not about gaps; running positions in order is up to the caller.
    EXPECT_TRUE(acc->gpu_forward_dense_layer(data.view(4088, 8)));
}

TEST_F(FullResident, LayerDimensionChecks) {
    auto acc = load_ok();
    ASSERT_TRUE(acc);
    const auto dims = ComputeError::invalid_config("CudaAccelerator::gpu_forward_dense_layer invalid dimensions");
    // head_dim 81 is odd; 80 passes that check (and then finds no cache).
    const LayerData odd(81 * 2, 2, 1, 81, 64, GgmlType::F32);
    EXPECT_EQ(acc->gpu_forward_dense_layer(odd.view(0, 1)).error(), dims);
    const LayerData even(160, 2, 1, 80, 64, GgmlType::F32);
    // This still fails, for want of a cache, which is why the test compares the error and does not
    // expect success.
    EXPECT_NE(acc->gpu_forward_dense_layer(even.view(0, 1)).error(), dims);
    // Query heads must be a positive multiple of the KV heads.
    const LayerData gqa(48, 3, 2, 16, 64, GgmlType::F32);
    // 3 query heads can't be shared evenly between 2 KV heads.
    EXPECT_EQ(acc->gpu_forward_dense_layer(gqa.view(0, 1)).error(), dims);
    // A matrix of the wrong shape.
    const LayerData ok(32, 2, 1, 16, 64, GgmlType::F32);
    GpuDenseLayer bad = ok.view(0, 1);
    // The shape should be 32 × 64. No KV cache exists yet either, so getting the weight error
    // shows that shapes are checked before the cache.
    bad.ffn_down.cols = 32;
    EXPECT_EQ(acc->gpu_forward_dense_layer(bad).error(),
              ComputeError::invalid_config("CudaAccelerator::gpu_forward_dense_layer weight dimension mismatch"));
    // Views shorter than their shapes would be read past their ends on the device.
    GpuDenseLayer short_norm = ok.view(0, 1);
    // Only the element count is reduced; the bytes are still those of 32 floats.
    short_norm.ffn_norm.elements = 31;
    EXPECT_EQ(acc->gpu_forward_dense_layer(short_norm).error(),
              ComputeError::invalid_config("CudaAccelerator::gpu_forward_dense_layer weight dimension mismatch"));
    GpuDenseLayer short_matrix = ok.view(0, 1);
    short_matrix.attn_v.bytes = short_matrix.attn_v.bytes.first(100);
    // attn_v has 16 rows, one KV head of 16, by 32 columns of 4 bytes: 2048 bytes expected against
    // the 100 given.
    EXPECT_EQ(acc->gpu_forward_dense_layer(short_matrix).error(),
              ComputeError::invalid_buffer_size("CudaAccelerator::gpu_forward_dense_layer weight_bytes", 16 * 32 * 4, 100));
    // The layer must run over the rows the pass uploaded.
    ASSERT_TRUE(acc->alloc_gpu_kv_cache(1, 1, 16, 64));
    std::vector<float> hidden(2 * 32, 0.1f);
    ASSERT_TRUE(acc->gpu_begin_forward(hidden, 2, 32));
    // Two rows were uploaded, so a layer over three tokens would read beyond them. The finish call
    // below is held to the same row count.
    EXPECT_EQ(acc->gpu_forward_dense_layer(ok.view(0, 3)).error(), dims);
    EXPECT_TRUE(acc->gpu_forward_dense_layer(ok.view(0, 2)));
    std::vector<float> out(32);
    EXPECT_EQ(acc->gpu_finish_forward(3, 32, std::span(out), nullptr).error(),
              ComputeError::invalid_config("CudaAccelerator::gpu_finish_forward invalid dimensions"));
    EXPECT_EQ(acc->gpu_begin_forward(std::span(hidden).first(63), 2, 32).error(),
              ComputeError::dimension_mismatch("CudaAccelerator::gpu_begin_forward", 64, 63));
}

TEST_F(FullResident, PrefillChunkUsesTheEightVectorKernelOnce) {
    auto acc = load_ok();
    ASSERT_TRUE(acc);
    // Q6_K needs 256 columns: 4 heads of 64, 2 KV heads, ffn 256.
    const LayerData data(256, 4, 2, 64, 256, GgmlType::Q6_K);
    ASSERT_TRUE(acc->alloc_gpu_kv_cache(1, 2, 64, 32));
    std::mt19937_64 rng(1);
    const auto hidden = testing::random_floats(11 * 256, rng);
    ASSERT_TRUE(acc->gpu_begin_forward(hidden, 11, 256));
    // Drops the log of the upload, so that the launches counted below come from the layer alone.
    fake_->reset();
    ASSERT_TRUE(acc->gpu_forward_dense_layer(data.view(0, 11)));
    // 11 tokens split into one group of eight and 3 single vectors. The seven matrices therefore
    // give 7 launches of the b8 kernel and 7 × 3 = 21 of the single one.
    EXPECT_EQ(launches("halvoren_matmul_q6_k_b8").size(), 7u);
    EXPECT_EQ(launches("halvoren_matvec_q6_k").size(), 21u);
    // One launch handles the whole chunk; the 4 × 11 grid matches the 4 query heads and 11 tokens.
    EXPECT_EQ(launches("halvoren_flash_attn_f16_batch"), std::vector<std::string>{
                                                             "cuLaunchKernel halvoren_flash_attn_f16_batch 4x11x1 256x1x1 0"});
    // Nothing waits inside a layer (buffers were allocated, so their first growth synchronised).
    fake_->reset();
    ASSERT_TRUE(acc->gpu_forward_dense_layer(data.view(0, 11)));
    EXPECT_TRUE(fake_->calls("cuStreamSynchronize").empty());
    EXPECT_TRUE(fake_->calls("cuMemcpy").empty());  // weights and norms come from the cache
    std::vector<float> last(256), all(11 * 256);
    // The length of the output selects what comes back: 11 × 256 floats fetch all rows, 256 fetch
    // the last one. Finishing twice works because the hidden rows stay on the device.
    ASSERT_TRUE(acc->gpu_finish_forward(11, 256, all, nullptr));
    ASSERT_TRUE(acc->gpu_finish_forward(11, 256, last, nullptr));
    EXPECT_TRUE(std::equal(last.begin(), last.end(), all.end() - 256));
    // One wait for each finish and none from the layer, as the log was last cleared before the
    // layer ran.
    EXPECT_EQ(fake_->calls("cuStreamSynchronize").size(), 2u);
}

TEST_F(FullResident, FinishComputesTheLastRowsLogits) {
    auto acc = load_ok();
    ASSERT_TRUE(acc);
    std::vector<float> hidden(4 * 32);
    // Each row is offset by its index, so row 3 runs from 3.0 to about 3.97 and can't be confused
    // with another row.
    for (size_t i = 0; i < hidden.size(); ++i) hidden[i] = static_cast<float>(i % 32) / 32.0f + static_cast<float>(i / 32);
    ASSERT_TRUE(acc->gpu_begin_forward(hidden, 4, 32));
    // One-row output matrix with the norm's own bytes: a 1-D entry and a matrix entry apart.
    std::vector<float> ones(32, 1.0f);
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(ones.data()), 128);
    std::vector<float> logits(1), out(32);
    GpuLmHead head{WeightView{bytes, 32, GgmlType::F32}, MatrixView{bytes, 1, 32, GgmlType::F32}, logits, 1e-5f};
    ASSERT_TRUE(acc->gpu_finish_forward(4, 32, out, &head));
    // The hidden output is the last row as it was before the norm, even when logits are requested.
    EXPECT_TRUE(std::equal(out.begin(), out.end(), hidden.end() - 32));
    // Recomputes the logit by hand: RMS norm divides by sqrt(mean of squares + epsilon), and with
    // a norm and matrix of ones the product is the plain sum. Doubles keep the reference more
    // exact than the tolerance.
    double ss = 0, sum = 0;
    for (int i = 0; i < 32; ++i) {
        ss += double(out[i]) * out[i];
        sum += out[i];
    }
    EXPECT_NEAR(logits[0], sum / std::sqrt(ss / 32 + 1e-5), 1e-3);
    // Two misses and 2 × 128 bytes although both views share the same memory: the key also tells a
    // norm from a matrix, so equal bytes do not suffice for a hit.
    EXPECT_EQ(acc->cache_stats(), (CudaCacheStats{0, 2, 256}));
    // An F16 norm is cached as f32 values: twice its bytes.
    std::vector<uint16_t> half(32, 0x3C00);
    const auto hbytes = std::span(reinterpret_cast<const uint8_t*>(half.data()), 64);
    GpuLmHead f16{WeightView{hbytes, 32, GgmlType::F16}, MatrixView{bytes, 1, 32, GgmlType::F32}, logits, 1e-5f};
    ASSERT_TRUE(acc->gpu_finish_forward(4, 32, out, &f16));
    // The hit is the output matrix from the first call. The new miss is the norm: 64 bytes at the
    // source, but 32 × 4 = 128 on the device.
    EXPECT_EQ(acc->cache_stats(), (CudaCacheStats{1, 3, 256 + 128}));
    std::vector<float> wrong(2);
    // The output matrix has one row and so yields one logit; a buffer for two is refused, not
    // partly filled.
    GpuLmHead mismatch{head.output_norm, head.output, wrong, 1e-5f};
    EXPECT_EQ(acc->gpu_finish_forward(4, 32, out, &mismatch).error(),
              ComputeError::dimension_mismatch("CudaAccelerator::gpu_finish_forward logits_out", 1, 2));
    // 31 is neither one row (32) nor all four (128).
    EXPECT_EQ(acc->gpu_finish_forward(4, 32, std::span(out).first(31), nullptr).error(),
              ComputeError::dimension_mismatch("CudaAccelerator::gpu_finish_forward hidden_out", 32, 31));
    fake_->fail("cuStreamSynchronize", 719);
    EXPECT_EQ(acc->gpu_finish_forward(4, 32, out, nullptr).error(),
              ComputeError::invalid_config("CUDA cuStreamSynchronize failed in gpu_finish_forward"));
}

}  // namespace
}  // namespace halvoren
