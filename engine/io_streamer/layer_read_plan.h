// Layer read plans: which byte ranges of which shard to read for one layer,
// neighbouring tensors merged across small gaps, and where each tensor lands in the
// 64-byte aligned staging buffer. Plans are immutable once built and shared
// read-only with the I/O threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/core/model_layout.h"

namespace halvoren {

// Which tensors of a layer a plan covers.
enum class ReadScope : uint8_t { All = 0, SkipExperts = 1, ExpertsOnly = 2 };

struct CoalescedRead {
    uint64_t file_offset = 0;     // absolute, in its shard
    uint64_t length = 0;
    uint64_t staging_offset = 0;  // a multiple of 64
    uint16_t shard_index = 0;
    friend bool operator==(const CoalescedRead&, const CoalescedRead&) = default;
};

struct TensorPlacement {
    size_t tensor_index = 0;  // into the model's merged tensor table
    uint64_t staging_offset = 0;
    uint64_t byte_size = 0;
    TensorRole role = TensorRole::Other;
    friend bool operator==(const TensorPlacement&, const TensorPlacement&) = default;
};

struct LayerReadPlan {
    std::vector<CoalescedRead> reads;           // in issue order
    std::vector<TensorPlacement> placements;    // sorted by (shard, absolute offset)
    uint64_t staging_bytes = 0;                 // end of the last read in the buffer
    uint64_t span_start = 0;                    // file offset of the first read
    uint64_t span_end = 0;                      // end of the last read (saturating)
    uint32_t layer_index = 0;
};

// One tensor of a layer as the planner sees it.
struct PlanTensor {
    size_t tensor_index = 0;
    TensorRole role = TensorRole::Other;
    uint16_t shard_index = 0;
    uint64_t abs_offset = 0;
    uint64_t byte_size = 0;
};

// The gap the prefetcher merges across.
inline constexpr uint64_t kDefaultCoalesceGap = 256 * 1024;

// Plans the reads of one layer's tensors (given in layer-list order): keeps those the
// scope admits, sorts stably by (shard, offset), merges neighbours on one shard whose
// gap is at most `max_gap`, and places each read at the next multiple of 64.
[[nodiscard]] LayerReadPlan plan_tensor_reads(uint32_t layer_index, std::span<const PlanTensor> tensors,
                                              uint64_t max_gap, ReadScope scope);

// The plan of one layer of an opened model (never fails).
[[nodiscard]] LayerReadPlan plan_layer_reads(const GgufModel& model, const LayerTensors& layer, uint64_t max_gap,
                                             ReadScope scope);

}  // namespace halvoren
