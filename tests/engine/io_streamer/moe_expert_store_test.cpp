/*
 * Covers loading single experts of a mixture-of-experts layer, from planning to caching. The
 * planning tests check how an expert is located, either as a slice of a stacked tensor or as
 * tensors of its own with the number in their names. The store tests then read from a patterned
 * file and follow the payloads through hits, misses, eviction and a budget too small to cache
 * anything. Layers are built by hand, so no GGUF header is parsed.
 */
#include "engine/io_streamer/moe_expert_store.h"

#include <gtest/gtest.h>

#include "platform/file.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

std::string fmt_name(uint32_t layer, const char* kind, uint32_t expert) {
    return "blk." + std::to_string(layer) + "." + kind + "." + std::to_string(expert) + ".weight";
}

std::byte pattern(uint64_t i) { return std::byte(static_cast<uint8_t>(i * 13 + 1)); }

// The byte size is given apart from the dimensions, so a test can make them contradict each other.
// The outermost used dimension, dims[2], is the expert count.
ExpertTensor stacked(size_t index, std::string name, uint64_t offset, uint64_t bytes, uint64_t n_experts) {
    ExpertTensor t;
    t.tensor_index = index;
    t.name = std::move(name);
    t.n_dims = 3;
    t.dims = {16, 4, n_experts, 1};
    t.abs_offset = offset;
    t.byte_size = bytes;
    t.role = TensorRole::FfnExpert;
    return t;
}

// Here the dimensions say nothing about experts; the number comes from the name alone.
ExpertTensor own(size_t index, std::string name, uint64_t offset, uint64_t bytes) {
    ExpertTensor t;
    t.tensor_index = index;
    t.name = std::move(name);
    t.n_dims = 2;
    t.dims = {10, 10, 1, 1};
    t.abs_offset = offset;
    t.byte_size = bytes;
    t.role = TensorRole::FfnExpert;
    return t;
}

TEST(ExpertReads, PerExpertNames) {
    EXPECT_EQ(per_expert_number("blk.3.ffn_gate.7.weight"), std::optional<uint32_t>(7));
    // A leading plus sign is accepted in the number, and .bias is as good an ending as .weight or
    // none at all.
    EXPECT_EQ(per_expert_number("blk.3.ffn_down.+12.bias"), std::optional<uint32_t>(12));
    EXPECT_EQ(per_expert_number("blk.3.ffn_up.7"), std::optional<uint32_t>(7));
    EXPECT_EQ(per_expert_number("blk.3.ffn_up_exps.weight"), std::nullopt);
    EXPECT_EQ(per_expert_number("blk.3.ffn_up.7.scale"), std::nullopt);
    EXPECT_EQ(per_expert_number("x.3.ffn_up.7.weight"), std::nullopt);
}

TEST(ExpertReads, StackedSliceAndLayoutErrors) {
    ExpertLayer layer{3, 4096, {stacked(5, "blk.3.ffn_gate_exps.weight", 10000, 4096, 4)}};
    auto p = plan_expert_reads(layer, 2, std::nullopt);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->reads.size(), 1u);
    // 4096 / 4 gives 1024 bytes per expert, so expert 2 starts 2 * 1024 = 2048 bytes into the
    // tensor. The final false marks a slice, not a whole tensor.
    EXPECT_EQ(p->reads[0], (ExpertRead{5, 10000 + 2048, 1024, 0, TensorRole::FfnExpert, false}));

    layer.tensors[0].byte_size = 4097;
    EXPECT_EQ(plan_expert_reads(layer, 2, std::nullopt).error().message(),
              "invalid MoE expert tensor 'blk.3.ffn_gate_exps.weight': stacked expert tensor byte_size is not evenly "
              "divisible by n_experts");
    // Each broken field is put back before the next one is tried, so every error has a single
    // cause.
    layer.tensors[0].byte_size = 4096;
    EXPECT_EQ(plan_expert_reads(layer, 4, std::nullopt).error().message(),
              "expert 4 in layer 3 out of range (expert_count=4)");
    layer.tensors[0].n_dims = 1;
    EXPECT_EQ(plan_expert_reads(layer, 0, std::nullopt).error().message(),
              "invalid MoE expert tensor 'blk.3.ffn_gate_exps.weight': stacked expert tensor must have at least 2 "
              "dimensions");
    layer.tensors[0].n_dims = 3;
    layer.tensors[0].dims[2] = 0;
    EXPECT_EQ(plan_expert_reads(layer, 0, std::nullopt).error().message(),
              "invalid MoE expert tensor 'blk.3.ffn_gate_exps.weight': outer expert dimension is zero");
    // 2^33 does not fit the 32-bit expert count.
    layer.tensors[0].dims[2] = uint64_t{1} << 33;
    EXPECT_EQ(plan_expert_reads(layer, 0, std::nullopt).error().message(),
              "invalid MoE expert tensor 'blk.3.ffn_gate_exps.weight': expert count exceeds u32");
    // An explicit count replaces the one in the tensor, and it is checked first: dims[2] is still
    // broken here, yet the range error is the one reported.
    EXPECT_EQ(plan_expert_reads(layer, 9, 8).error().message(), "expert 9 in layer 3 out of range (expert_count=8)");
    EXPECT_EQ(plan_expert_reads(ExpertLayer{5, 0, {}}, 0, std::nullopt).error().message(),
              "layer 5 does not contain MoE expert tensors");
}

TEST(ExpertReads, PerExpertTensorsSortedAndCountFromNames) {
    ExpertLayer layer{3, 0, {}};
    size_t i = 0;
    for (uint32_t e = 0; e < 8; ++e)
        for (const char* kind : {"ffn_gate", "ffn_up", "ffn_down"}) {
            // Down tensors placed first in the file, so sorting is visible.
            uint64_t base = std::string(kind) == "ffn_down" ? 0 : 100000;
            // For expert 7 this puts down at 7023, gate at 107021 and up at 107022, so down must
            // come first in the plan although it was added last.
            layer.tensors.push_back(own(i, fmt_name(3, kind, e), base + e * 1000 + i, 100));
            ++i;
            layer.expert_bytes += 100;
        }
    auto p = plan_expert_reads(layer, 7, std::nullopt);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->reads.size(), 3u);
    EXPECT_TRUE(p->reads[0].whole_tensor);
    EXPECT_LT(p->reads[0].file_offset, p->reads[1].file_offset);
    EXPECT_EQ(p->total_bytes, 300u);
    // No count is passed and no tensor is stacked, so the 8 follows from the names, which number
    // the experts 0 to 7.
    EXPECT_EQ(plan_expert_reads(layer, 9, std::nullopt).error().message(),
              "expert 9 in layer 3 out of range (expert_count=8)");
}

struct StoreFixture {
    StoreFixture() {
        // 64 KiB of pattern; the layers used by the tests must lie within it unless an
        // out-of-range read is wanted.
        std::vector<std::byte> data(1 << 16);
        for (size_t i = 0; i < data.size(); ++i) data[i] = pattern(i);
        path = dir.file("moe.gguf");
        auto f = platform::File::open(path, platform::OpenMode::Truncate);
        EXPECT_TRUE(f && f->write_all_at(0, data));
    }
    MoeExpertStore open(uint64_t budget, std::vector<ExpertLayer> layers) {
        // Passing no expert count makes the store work it out from the tensors.
        auto s = MoeExpertStore::open_layers({path}, std::move(layers), std::nullopt, budget);
        EXPECT_TRUE(s) << s.error().message();
        return std::move(*s);
    }
    testing::TempDir dir;
    std::string path;
};

TEST(MoeExpertStore, ThreeReadsPlacedAt64ByteOffsetsThenHit) {
    StoreFixture fx;
    ExpertLayer layer{1, 0, {}};
    for (uint32_t e = 0; e < 2; ++e)
        for (const char* kind : {"ffn_gate", "ffn_up", "ffn_down"}) {
            // Tensor n starts at offset 1000 * n, so expert 1 owns tensors 3 to 5, at 3000, 4000
            // and 5000.
            layer.tensors.push_back(own(layer.tensors.size(), fmt_name(1, kind, e), 1000 * layer.tensors.size(), 100));
            layer.expert_bytes += 100;
        }
    MoeExpertStore store = fx.open(1 << 20, {layer});
    auto a = store.get(1, 1);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_FALSE(a->hit);
    const ExpertPayload& p = *a->payload;
    ASSERT_EQ(p.slices.size(), 3u);
    EXPECT_EQ(p.slices[0].offset, 0u);
    EXPECT_EQ(p.slices[1].offset, 128u);
    EXPECT_EQ(p.slices[2].offset, 256u);
    // Each 100-byte slice starts at a multiple of 64, 0, 128 and 256, and nothing is padded after
    // the last: 256 + 100 = 356. The `bytes` field leaves the padding out and gives 300.
    EXPECT_EQ(p.data.len(), 356u);
    EXPECT_EQ(p.data.capacity(), 356u);
    EXPECT_EQ(p.bytes, 300u);
    for (size_t k = 0; k < 3; ++k)
        for (uint64_t b = 0; b < 100; ++b)
            ASSERT_EQ(p.data.bytes()[p.slices[k].offset + b], pattern(1000 * (3 + k) + b));

    auto b = store.get(1, 1);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->hit);
    // A hit does no I/O, so its read time is zero and bytes_loaded stays at the 300 of the first
    // call.
    EXPECT_EQ(b->read_time.count(), 0);
    EXPECT_EQ(store.hits(), 1u);
    EXPECT_EQ(store.misses(), 1u);
    EXPECT_EQ(store.bytes_from_cache(), 300u);
    EXPECT_EQ(store.bytes_loaded(), 300u);
}

TEST(MoeExpertStore, BudgetBypassAndErrors) {
    StoreFixture fx;
    ExpertLayer layer{0, 4096, {stacked(0, "blk.0.ffn_up_exps.weight", 0, 4096, 4)}};  // 1024 B per expert
    // The budget holds exactly two payloads of 1024 bytes, so the third must push one out. Layer 5
    // is known to the store but has no expert tensors.
    MoeExpertStore store = fx.open(2048, {layer, ExpertLayer{5, 0, {}}});
    ASSERT_TRUE(store.get(0, 0));
    ASSERT_TRUE(store.get(0, 1));
    auto third = store.get(0, 2);
    ASSERT_TRUE(third);
    ASSERT_EQ(third->evicted.size(), 1u);
    // The expert loaded first, and not used since, is the one to go.
    EXPECT_EQ(third->evicted[0], (MoeKey{0, 0}));
    EXPECT_EQ(store.cached_payloads(), 2u);
    EXPECT_EQ(third->payload->data.bytes()[0], pattern(2048));

    // One byte below the payload size: the expert is still delivered, but never kept.
    MoeExpertStore tight = fx.open(1023, {layer});
    ASSERT_TRUE(tight.get(0, 3));
    auto again = tight.get(0, 3);  // too large to cache: read again
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->hit);
    EXPECT_EQ(tight.misses(), 2u);
    EXPECT_EQ(again->payload->data.bytes()[5], pattern(3072 + 5));

    EXPECT_EQ(store.get(5, 0).error().message(), "layer 5 does not contain MoE expert tensors");
    // A layer the store was not given is a different error from a known layer without experts; the
    // count in the text is the two layers passed in.
    EXPECT_EQ(store.get(9, 0).error().message(), "layer index 9 out of range (model has 2 layers)");
    uint64_t misses = store.misses();
    // The tensor starts at 65536, just where the file ends, so no part of it can be read.
    ExpertLayer beyond{2, 4096, {stacked(0, "blk.2.ffn_up_exps.weight", 1 << 16, 4096, 4)}};
    MoeExpertStore broken = fx.open(1 << 20, {beyond});
    EXPECT_EQ(broken.get(2, 0).error().kind, StreamError::Kind::TensorOutOfBounds);
    // A load that fails is not counted as a miss.
    EXPECT_EQ(broken.misses(), 0u);
    EXPECT_EQ(store.misses(), misses);
}

}  // namespace
}  // namespace halvoren
