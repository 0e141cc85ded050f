/*
 * Turns the tensors of one layer into a short list of file reads and a staging layout.
 * plan_layer_reads looks the tensors up in the model and passes them to plan_tensor_reads, which
 * filters by scope, sorts by file position, merges neighbours and records where each tensor lands.
 * The functions do no I/O and keep no state.
 */
#include "engine/io_streamer/layer_read_plan.h"

#include <algorithm>
#include <limits>

namespace halvoren {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
// 0 stays 0, 1 and 64 give 64, 65 gives 128. Within 63 of the maximum the result is the largest
// multiple of 64, not a wrapped 0.
uint64_t round_up_64(uint64_t v) { return v > kMax - 63 ? kMax & ~uint64_t{63} : (v + 63) & ~uint64_t{63}; }

bool admitted(TensorRole role, ReadScope scope) {
    switch (scope) {
        case ReadScope::All: return true;
        case ReadScope::SkipExperts: return role != TensorRole::FfnExpert;
        case ReadScope::ExpertsOnly: return role == TensorRole::FfnExpert;
    }
    return true;
}

}  // namespace

LayerReadPlan plan_tensor_reads(uint32_t layer_index, std::span<const PlanTensor> tensors, uint64_t max_gap,
                                ReadScope scope) {
    LayerReadPlan plan;
    plan.layer_index = layer_index;

    std::vector<PlanTensor> sorted;
    for (const PlanTensor& t : tensors)
        if (admitted(t.role, scope)) sorted.push_back(t);
    // Merging compares only adjacent entries, so it depends on this order. Stability keeps tensors
    // with equal offsets in list order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const PlanTensor& a, const PlanTensor& b) {
        if (a.shard_index != b.shard_index) return a.shard_index < b.shard_index;
        return a.abs_offset < b.abs_offset;
    });
    if (sorted.empty()) return plan;

    uint64_t cursor = 0;
    size_t i = 0;
    while (i < sorted.size()) {
        const uint16_t shard = sorted[i].shard_index;
        const uint64_t start = sorted[i].abs_offset;
        uint64_t end = sat_add(start, sorted[i].byte_size);
        size_t j = i + 1;
        while (j < sorted.size() && sorted[j].shard_index == shard) {
            // Example with max_gap 256: tensors at 1000 (100 bytes) and 1200 (50 bytes) have a gap
            // of 100, so they become one read of 250 bytes, with placements at base + 0 and base +
            // 200. An overlap counts as gap 0.
            uint64_t gap = sorted[j].abs_offset > end ? sorted[j].abs_offset - end : 0;
            if (gap > max_gap) break;
            // The maximum matters when a tensor lies inside the previous range; taking its end
            // alone would shorten the read.
            end = std::max(end, sat_add(sorted[j].abs_offset, sorted[j].byte_size));
            ++j;
        }
        // After a read of 250 bytes at base 0 the next base is 256. Only reads are aligned; a
        // tensor inside a merged read keeps its distance from the read's start.
        const uint64_t base = round_up_64(cursor);
        const uint64_t length = end - start;
        plan.reads.push_back({start, length, base, shard});
        for (size_t k = i; k < j; ++k)
            plan.placements.push_back(
                {sorted[k].tensor_index, base + (sorted[k].abs_offset - start), sorted[k].byte_size, sorted[k].role});
        cursor = sat_add(base, length);
        i = j;
    }
    plan.staging_bytes = cursor;
    plan.span_start = plan.reads.front().file_offset;
    plan.span_end = sat_add(plan.reads.back().file_offset, plan.reads.back().length);
    return plan;
}

LayerReadPlan plan_layer_reads(const GgufModel& model, const LayerTensors& layer, uint64_t max_gap,
                               ReadScope scope) {
    std::vector<PlanTensor> tensors;
    tensors.reserve(layer.tensors.size());
    for (const auto& [index, role] : layer.tensors) {
        if (index >= model.tensors.size()) continue;  // not a tensor of this model
        const GgufTensorInfo& t = model.tensors[index];
        tensors.push_back({index, role, t.shard_index, t.abs_offset, t.byte_size});
    }
    return plan_tensor_reads(layer.layer_index, tensors, max_gap, scope);
}

}  // namespace halvoren
