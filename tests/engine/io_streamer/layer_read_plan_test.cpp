/*
 * Tests how a layer's tensors become a short list of file reads and places in a staging buffer.
 * Tensors are sorted by shard and offset, neighbours within the allowed gap are merged into one
 * read, and each new read starts at a 64-byte multiple in staging. The cases work on hand-made
 * offsets and open no file, so the expected numbers can be checked by hand.
 */
#include "engine/io_streamer/layer_read_plan.h"

#include <gtest/gtest.h>

namespace halvoren {
namespace {

// Takes the arguments in a different order from PlanTensor, so that shard and role can be left
// out.
PlanTensor t(size_t index, uint64_t offset, uint64_t size, uint16_t shard = 0, TensorRole role = TensorRole::Other) {
    return PlanTensor{index, role, shard, offset, size};
}

TEST(PlanTensorReads, MergesAcrossGapUpToTheLimit) {
    std::vector<PlanTensor> ts{t(0, 1000, 100), t(1, 1200, 100)};
    LayerReadPlan merged = plan_tensor_reads(2, ts, 100, ReadScope::All);
    ASSERT_EQ(merged.reads.size(), 1u);
    // The first tensor ends at 1100 and the second starts at 1200. A gap of 100 equals the limit
    // and still merges, so the read covers 1000 to 1300, gap included.
    EXPECT_EQ(merged.reads[0], (CoalescedRead{1000, 300, 0, 0}));
    ASSERT_EQ(merged.placements.size(), 2u);
    EXPECT_EQ(merged.placements[0].staging_offset, 0u);
    EXPECT_EQ(merged.placements[1].staging_offset, 200u);
    EXPECT_EQ(merged.staging_bytes, 300u);
    EXPECT_EQ(merged.span_start, 1000u);
    EXPECT_EQ(merged.span_end, 1300u);
    EXPECT_EQ(merged.layer_index, 2u);

    LayerReadPlan split = plan_tensor_reads(2, ts, 99, ReadScope::All);
    ASSERT_EQ(split.reads.size(), 2u);
    // One byte less of allowed gap splits the reads, and the second is staged at 100 rounded up to
    // 128.
    EXPECT_EQ(split.reads[1], (CoalescedRead{1200, 100, 128, 0}));
    EXPECT_EQ(split.placements[1].staging_offset, 128u);
    EXPECT_EQ(split.staging_bytes, 228u);  // not rounded up
}

TEST(PlanTensorReads, DefaultGapIs256KiB) {
    // The first gap is exactly the limit and merges; the second is one byte wider and starts a new
    // read.
    std::vector<PlanTensor> ts{t(0, 0, 64), t(1, 64 + kDefaultCoalesceGap, 64), t(2, 128 + 2 * kDefaultCoalesceGap + 1, 64)};
    LayerReadPlan p = plan_tensor_reads(0, ts, kDefaultCoalesceGap, ReadScope::All);
    ASSERT_EQ(p.reads.size(), 2u);
    EXPECT_EQ(p.reads[0].length, 128 + kDefaultCoalesceGap);
    EXPECT_EQ(p.reads[1].staging_offset % 64, 0u);
    EXPECT_GE(p.reads[1].staging_offset, p.reads[0].length);
}

TEST(PlanTensorReads, OverlapTouchAndShards) {
    // Second tensor inside the first: end never shrinks; third touches (gap 0).
    std::vector<PlanTensor> ts{t(0, 0, 500), t(1, 100, 50), t(2, 500, 10)};
    LayerReadPlan p = plan_tensor_reads(0, ts, 0, ReadScope::All);
    ASSERT_EQ(p.reads.size(), 1u);
    // Had the end dropped back to 150 after the inner tensor, the third would lie 350 bytes away
    // and need its own read.
    EXPECT_EQ(p.reads[0].length, 510u);

    // Shard 1 listed first is read after shard 0, and never joins it even at gap 0.
    std::vector<PlanTensor> sh{t(7, 0, 100, 1), t(8, 100, 100, 0), t(9, 0, 100, 0)};
    LayerReadPlan q = plan_tensor_reads(0, sh, 1 << 20, ReadScope::All);
    ASSERT_EQ(q.reads.size(), 2u);
    EXPECT_EQ(q.reads[0], (CoalescedRead{0, 200, 0, 0}));
    // Shard 0 fills 200 staging bytes, so this read is placed at the next multiple of 64, 256.
    EXPECT_EQ(q.reads[1], (CoalescedRead{0, 100, 256, 1}));
    ASSERT_EQ(q.placements.size(), 3u);
    // tensor_index carries the caller's number through the sort; it is not the position in the
    // input list.
    EXPECT_EQ(q.placements[0].tensor_index, 9u);
    EXPECT_EQ(q.placements[1].tensor_index, 8u);
    EXPECT_EQ(q.placements[2].tensor_index, 7u);
    EXPECT_EQ(q.placements[2].staging_offset, 256u);
}

TEST(PlanTensorReads, ScopesSelectExpertTensors) {
    std::vector<PlanTensor> ts{t(0, 0, 64, 0, TensorRole::AttnQ), t(1, 64, 64, 0, TensorRole::FfnExpert)};
    EXPECT_EQ(plan_tensor_reads(0, ts, 0, ReadScope::All).placements.size(), 2u);
    LayerReadPlan skip = plan_tensor_reads(0, ts, 0, ReadScope::SkipExperts);
    ASSERT_EQ(skip.placements.size(), 1u);
    EXPECT_EQ(skip.placements[0].role, TensorRole::AttnQ);
    LayerReadPlan only = plan_tensor_reads(0, ts, 0, ReadScope::ExpertsOnly);
    ASSERT_EQ(only.placements.size(), 1u);
    // The read starts at the expert tensor itself, not at the start of the layer.
    EXPECT_EQ(only.reads[0].file_offset, 64u);

    std::vector<PlanTensor> experts{t(0, 0, 64, 0, TensorRole::FfnExpert)};
    LayerReadPlan empty = plan_tensor_reads(3, experts, 0, ReadScope::SkipExperts);
    EXPECT_TRUE(empty.reads.empty());
    EXPECT_TRUE(empty.placements.empty());
    EXPECT_EQ(empty.staging_bytes, 0u);
    // With nothing selected the span is 0 to 0, so callers need no special case for an empty plan.
    EXPECT_EQ(empty.span_start, 0u);
    EXPECT_EQ(empty.span_end, 0u);
}

}  // namespace
}  // namespace halvoren
