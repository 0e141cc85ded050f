// The placement planner: where each part of a model lives while it runs (VRAM, RAM or
// streamed again from NVMe for every token), the KV-cache size, the staging ring and the MoE
// expert cache. A pure computation: it reads no files, allocates none of what it plans and
// never fails; what does not fit shows in the tiers, the strategy and the warnings.
// Every sum and product saturates at the largest unsigned 64-bit value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/runtime/hub/hardware_profile.h"

namespace halvoren {

enum class MemoryTier : uint8_t { Vram = 0, Ram = 1, NvmeStream = 2 };

// "VRAM", "RAM", "NVMe-Stream".
[[nodiscard]] std::string_view memory_tier_label(MemoryTier tier);

enum class PlacementStrategy : uint8_t {
    FullVram = 0,
    HybridVramRam = 1,
    ThreeTierNvmeStreaming = 2,
    MoeSmartLruCaching = 3,
    RamResident = 4,  // everything in RAM, nothing in VRAM (a machine without a GPU, say)
};

// "Full-VRAM", "Hybrid-VRAM+RAM", "3-Tier-NVMe-Streaming", "MoE-Smart-LRU-Caching", "RAM-Resident".
[[nodiscard]] std::string placement_strategy_label(PlacementStrategy strategy);

struct PlacementRequest {
    std::optional<uint64_t> vram_budget_bytes;
    std::optional<uint64_t> ram_budget_bytes;
    std::optional<uint32_t> context_len;
    double vram_reserve_fraction = 0.15;
    double ram_reserve_fraction = 0.2;
    uint64_t ring_slots = 2;  // 0 counts as 1
    // 4 for F32, 2 for F16; 1 (and 0) stand for Q8_0, planned at 34 bytes per block of 32 values.
    uint32_t kv_bytes_per_element = 2;
};

// What the planner needs of one layer of the model's layout.
struct PlacementLayerFacts {
    uint32_t layer_index = 0;
    uint64_t total_bytes = 0;
    uint64_t expert_bytes = 0;      // mixture-of-experts expert tensors; 0 for a dense layer
    uint64_t non_expert_bytes = 0;  // all its other tensors
    uint64_t file_span_bytes = 0;
};

// What the planner needs of a model: its architecture values (absent when the metadata lacks
// them), the layers in layer order and the byte totals. Filled from a ModelLayout.
struct PlacementModelFacts {
    std::optional<uint32_t> block_count;
    std::optional<uint32_t> context_length;
    std::optional<uint32_t> embedding_length;
    std::optional<uint32_t> head_count;
    std::optional<uint32_t> head_count_kv;
    std::optional<uint32_t> key_length;
    std::optional<uint32_t> expert_count;
    std::optional<uint32_t> expert_used_count;
    std::vector<PlacementLayerFacts> layers;
    uint64_t total_tensor_bytes = 0;
    uint64_t largest_layer_bytes = 0;
};

struct LayerPlacement {
    uint32_t layer_index = 0;
    MemoryTier tier = MemoryTier::Ram;
    std::optional<MemoryTier> expert_tier;
    uint64_t bytes = 0;
    uint64_t expert_bytes = 0;
    uint64_t file_span_bytes = 0;
};

struct PlacementPlan {
    std::vector<LayerPlacement> layers;
    std::vector<std::string> warnings;
    uint64_t usable_vram_bytes = 0;
    uint64_t usable_ram_bytes = 0;
    uint64_t kv_cache_bytes = 0;
    MemoryTier kv_tier = MemoryTier::Ram;
    uint64_t global_weight_bytes = 0;
    MemoryTier global_tier = MemoryTier::Ram;
    uint64_t vram_ring_slots = 0;
    uint64_t ring_slot_bytes = 0;
    std::optional<MemoryTier> ring_tier;
    uint64_t moe_cache_budget_bytes = 0;
    std::optional<MemoryTier> moe_cache_tier;
    uint64_t vram_used_bytes = 0;
    uint64_t ram_used_bytes = 0;
    uint64_t nvme_stream_bytes_per_token = 0;
    uint32_t context_len = 0;
    PlacementStrategy strategy = PlacementStrategy::FullVram;
};

[[nodiscard]] PlacementPlan plan_placement(const PlacementModelFacts& model, const HardwareProfile& hardware,
                                           const PlacementRequest& request);

// KV-cache bytes for the given model facts, context length and element size (step of the plan).
[[nodiscard]] uint64_t planned_kv_cache_bytes(const PlacementModelFacts& model, uint32_t context_len,
                                              uint32_t kv_bytes_per_element);

}  // namespace halvoren

template <>
struct fmt::formatter<halvoren::PlacementStrategy> : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(halvoren::PlacementStrategy s, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(halvoren::placement_strategy_label(s), ctx);
    }
};
