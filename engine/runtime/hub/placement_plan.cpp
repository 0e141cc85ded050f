/*
 * Works out which memory tier holds each part of a model, by arithmetic on sizes alone.
 * plan_placement first fixes a VRAM and a RAM byte budget, then hands them out in falling priority
 * from one running Budget: KV cache, global tensors, then either a dense model's staging ring and
 * whole layers, or a mixture-of-experts model's non-expert parts followed by its experts or their
 * staging slots and cache. Each part sees only what the earlier ones left, so reordering the steps
 * changes the plan. The strategy is read off the tiers chosen, and the used bytes off what
 * remains.
 */
#include "engine/runtime/hub/placement_plan.h"

#include <algorithm>
#include <cmath>

#include "engine/core/saturating.h"

namespace halvoren {

std::string_view memory_tier_label(MemoryTier tier) {
    switch (tier) {
        case MemoryTier::Vram: return "VRAM";
        case MemoryTier::Ram: return "RAM";
        case MemoryTier::NvmeStream: return "NVMe-Stream";
    }
    return "NVMe-Stream";
}

std::string placement_strategy_label(PlacementStrategy strategy) {
    switch (strategy) {
        case PlacementStrategy::FullVram: return "Full-VRAM";
        case PlacementStrategy::HybridVramRam: return "Hybrid-VRAM+RAM";
        case PlacementStrategy::ThreeTierNvmeStreaming: return "3-Tier-NVMe-Streaming";
        case PlacementStrategy::MoeSmartLruCaching: return "MoE-Smart-LRU-Caching";
        case PlacementStrategy::RamResident: return "RAM-Resident";
    }
    return "Full-VRAM";
}

namespace {

uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Double to u64 by truncation: negative and NaN give 0, 2^64 and above the largest value.
uint64_t to_u64(double v) {
    // Written as a negated test because every ordered comparison with NaN is false, so NaN leaves
    // here too; v <= 0 would let it reach the cast.
    if (!(v > 0)) return 0;
    // Must come before the cast, since converting a double outside the target's range is undefined
    // behaviour.
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(v);
}

// Rounds up so that a fraction of a byte still counts: 10 bytes at a share of 0.25 are 2.5,
// planned as 3.
uint64_t ceil_to_u64(double v) { return to_u64(std::ceil(v)); }

double clamp_reserve(double r) {
    // NaN stays NaN and makes the budget 0, which is the conservative answer.
    if (std::isnan(r)) return r;
    return std::clamp(r, 0.0, 0.9);
}

double mib(uint64_t bytes) { return static_cast<double>(bytes) * (1.0 / 1048576.0); }

// The two running amounts and the fit rule: an amount fits when it is at most what is left.
struct Budget {
    // Both amounts only go down, so the order in which parts are placed decides which of them get
    // the faster memory.
    uint64_t vram_left = 0;
    uint64_t ram_left = 0;

    // Vram, else Ram, else NvmeStream (nothing taken).
    MemoryTier place(uint64_t bytes) {
        // A part of zero bytes passes this test even with no VRAM at all, and is reported as Vram.
        if (bytes <= vram_left) {
            vram_left -= bytes;
            return MemoryTier::Vram;
        }
        if (bytes <= ram_left) {
            ram_left -= bytes;
            return MemoryTier::Ram;
        }
        return MemoryTier::NvmeStream;
    }
};

}  // namespace

// The size is 2 (keys and values) x layers x positions x KV heads x head size x element size. With
// 32 layers, 32 heads, 8 KV heads, embedding 4096 and 4096 positions, a head has 128 values and a
// position 1024, so F16 takes 512 MiB and Q8_0, at 32 blocks of 34 bytes, 272 MiB.
uint64_t planned_kv_cache_bytes(const PlacementModelFacts& model, uint32_t context_len, uint32_t kv_bytes_per_element) {
    const uint64_t layer_count = model.block_count ? *model.block_count : model.layers.size();
    // A stated count of 0 is raised to 1 because heads divides the embedding below; only a missing
    // one falls back to 32.
    const uint64_t heads = model.head_count ? std::max<uint32_t>(*model.head_count, 1) : 32;
    // Without a KV head count every attention head is taken to have its own keys and values.
    const uint64_t kv_heads = model.head_count_kv ? std::max<uint32_t>(*model.head_count_kv, 1) : heads;
    // Model activation sizes heads by attention.key_length when the model states it; plan the same.
    uint64_t head_dim;
    if (model.key_length && *model.key_length != 0) {
        head_dim = *model.key_length;
    } else {
        const uint64_t embedding = model.embedding_length ? *model.embedding_length : 4096;
        head_dim = std::max<uint64_t>(embedding / heads, 1);
    }
    const uint64_t values_per_position = saturating_mul(kv_heads, head_dim);
    const uint64_t positions = saturating_mul(saturating_mul(2, layer_count), context_len);
    if (kv_bytes_per_element <= 1) {
        // Q8_0 stores each run of 32 values as one 34-byte block (f16 scale + 32 int8).
        const uint64_t blocks = values_per_position / 32 + (values_per_position % 32 != 0 ? 1 : 0);
        // The rounding up is done per position, so 40 values take two blocks, 68 bytes, not 42.5.
        return saturating_mul(positions, saturating_mul(blocks, 34));
    }
    return saturating_mul(saturating_mul(positions, values_per_position), kv_bytes_per_element);
}

PlacementPlan plan_placement(const PlacementModelFacts& model, const HardwareProfile& hardware,
                             const PlacementRequest& request) {
    PlacementPlan plan;

    // 1. VRAM budget.
    uint64_t vram_budget;
    // An explicit budget is taken as given: no reserve is held back from it.
    if (request.vram_budget_bytes) {
        vram_budget = *request.vram_budget_bytes;
    } else {
        uint64_t capacity = 0;
        for (const auto& g : hardware.gpus) capacity = saturating_add(capacity, g.vram_free_bytes);
        // Totals stand in only when the free figures add up to 0; one GPU with free bytes keeps
        // the sum on free figures.
        if (capacity == 0)
            for (const auto& g : hardware.gpus) capacity = saturating_add(capacity, g.vram_total_bytes);
        // With the default reserve of 0.15, 8 GiB free gives 6.8 GiB.
        vram_budget = to_u64((1.0 - clamp_reserve(request.vram_reserve_fraction)) * static_cast<double>(capacity));
    }

    // 2. RAM budget; an integrated primary GPU draws its VRAM from the same RAM.
    uint64_t ram_budget;
    if (request.ram_budget_bytes) {
        ram_budget = *request.ram_budget_bytes;
    } else {
        const uint64_t base = hardware.ram_available_bytes != 0 ? hardware.ram_available_bytes : hardware.ram_total_bytes;
        ram_budget = to_u64((1.0 - clamp_reserve(request.ram_reserve_fraction)) * static_cast<double>(base));
        const GpuInfo* primary = nullptr;
        for (const auto& g : hardware.gpus)
            if (!primary || g.vram_total_bytes >= primary->vram_total_bytes) primary = &g;
        // The VRAM budget is taken off so the same bytes are not handed out twice: 16 GiB
        // available at a reserve of 0.2 is 12.8, less 6.8 for VRAM leaves 6 GiB. An explicit RAM
        // budget is not reduced this way.
        if (primary && primary->integrated) ram_budget = sat_sub(ram_budget, vram_budget);
    }
    plan.usable_vram_bytes = vram_budget;
    plan.usable_ram_bytes = ram_budget;
    Budget left{vram_budget, ram_budget};

    // 3. Context length.
    uint32_t ctx;
    // A requested length is used even above the model's own; the default is 4096, or the model's
    // length when that is smaller.
    if (request.context_len) ctx = *request.context_len;
    else if (model.context_length && *model.context_length < 4096) ctx = *model.context_length;
    else ctx = 4096;
    if (ctx == 0) ctx = 1;
    plan.context_len = ctx;

    // 4. KV cache.
    plan.kv_cache_bytes = planned_kv_cache_bytes(model, ctx, request.kv_bytes_per_element);

    // 5. Global tensors.
    uint64_t layer_sum = 0;
    for (const auto& l : model.layers) layer_sum = saturating_add(layer_sum, l.total_bytes);
    plan.global_weight_bytes = sat_sub(model.total_tensor_bytes, layer_sum);

    // 6. KV placement: never streamed; without room it stays on RAM with a warning.
    if (plan.kv_cache_bytes <= left.vram_left) {
        plan.kv_tier = MemoryTier::Vram;
        left.vram_left -= plan.kv_cache_bytes;
    } else if (plan.kv_cache_bytes <= left.ram_left) {
        plan.kv_tier = MemoryTier::Ram;
        left.ram_left -= plan.kv_cache_bytes;
    } else {
        plan.kv_tier = MemoryTier::Ram;
        plan.warnings.push_back(fmt::format(
            "KV-cache ({:.2f} MiB for ctx={}) exceeds available VRAM and RAM; reduce context length or quantize KV-cache.",
            mib(plan.kv_cache_bytes), ctx));
    }

    // 7. Global placement.
    plan.global_tier = left.place(plan.global_weight_bytes);
    // The running sum of bytes read again for each token starts with the global part and grows
    // with each streamed layer or expert share.
    uint64_t nvme_per_token = plan.global_tier == MemoryTier::NvmeStream ? plan.global_weight_bytes : 0;

    // 8. Dense or mixture of experts.
    bool is_moe = model.expert_count && *model.expert_count >= 2;
    // Expert tensors found in any layer are enough, even when the metadata gives no expert count;
    // a count of 1 alone is dense.
    for (const auto& l : model.layers)
        if (l.expert_bytes != 0) is_moe = true;

    const uint64_t wanted_slots = std::max<uint64_t>(request.ring_slots, 1);
    plan.layers.reserve(model.layers.size());

    if (!is_moe) {
        // A ring only when something will stream.
        const uint64_t largest = model.largest_layer_bytes;
        // Compared after the KV cache and the globals took their share, and against both memories
        // together. The test on largest also keeps the divisions below from dividing by zero.
        const bool needs_ring = (layer_sum > saturating_add(left.vram_left, left.ram_left) ||
                                 plan.global_tier == MemoryTier::NvmeStream) &&
                                largest != 0;
        if (needs_ring) {
            // Ring sizing.
            if (largest <= left.vram_left) {
                // At least 1, given the test above. With 5 GiB left, 2 GiB layers and 2 slots
                // wanted, the ring takes 4 GiB and the layers get 1 GiB of VRAM.
                const uint64_t fit = left.vram_left / largest;
                plan.vram_ring_slots = std::min(wanted_slots, fit);
                left.vram_left = sat_sub(left.vram_left, saturating_mul(largest, plan.vram_ring_slots));
                plan.ring_tier = MemoryTier::Vram;
                plan.ring_slot_bytes = largest;
                if (fit < wanted_slots)
                    plan.warnings.push_back(fmt::format(
                        "VRAM fits {} ring slot(s) instead of {}; compute/IO overlap may be reduced.", fit, wanted_slots));
            } else if (largest <= left.ram_left) {
                plan.vram_ring_slots = std::min(wanted_slots, left.ram_left / largest);
                left.ram_left = sat_sub(left.ram_left, saturating_mul(largest, plan.vram_ring_slots));
                plan.ring_tier = MemoryTier::Ram;
                plan.ring_slot_bytes = largest;
                plan.warnings.emplace_back("GPU VRAM smaller than one layer; falling back to RAM-backed streaming ring buffer.");
            } else {
                // The plan goes on with no ring: the slots stay 0 and ring_tier stays empty.
                plan.warnings.push_back(fmt::format(
                    "Single layer size ({:.2f} MiB) exceeds both usable VRAM and usable RAM.", mib(largest)));
            }
        }

        // Layers in order; a later, smaller layer may still land in VRAM.
        bool any_ram = false, any_nvme = false;
        for (const auto& l : model.layers) {
            LayerPlacement p;
            p.layer_index = l.layer_index;
            p.tier = left.place(l.total_bytes);
            p.bytes = l.total_bytes;
            p.file_span_bytes = l.file_span_bytes;
            if (p.tier == MemoryTier::NvmeStream) {
                nvme_per_token = saturating_add(nvme_per_token, l.total_bytes);
                any_nvme = true;
            }
            if (p.tier == MemoryTier::Ram) any_ram = true;
            plan.layers.push_back(p);
        }

        // Strategy.
        if (plan.global_tier == MemoryTier::NvmeStream || any_nvme)
            plan.strategy = PlacementStrategy::ThreeTierNvmeStreaming;
        else if (vram_budget < plan.kv_cache_bytes || plan.global_tier == MemoryTier::Ram || any_ram)
            plan.strategy = PlacementStrategy::HybridVramRam;
        else
            plan.strategy = PlacementStrategy::FullVram;
    } else {
        // Every non-expert part is placed before any expert.
        for (const auto& l : model.layers) {
            LayerPlacement p;
            p.layer_index = l.layer_index;
            p.tier = left.place(l.non_expert_bytes);
            // Holds the non-expert part only, while in a dense plan the same field is the whole
            // layer.
            p.bytes = l.non_expert_bytes;
            p.expert_bytes = l.expert_bytes;
            p.file_span_bytes = l.file_span_bytes;
            if (p.tier == MemoryTier::NvmeStream) nvme_per_token = saturating_add(nvme_per_token, l.non_expert_bytes);
            plan.layers.push_back(p);
        }

        // Share of the experts active per token.
        double share = 0.25;
        // 2 of 8 experts give 0.25, which is also the fallback; 2 of 64 would be 0.03125 and is
        // raised to 0.05.
        if (model.expert_used_count && model.expert_count && *model.expert_count != 0)
            share = std::clamp(static_cast<double>(*model.expert_used_count) / static_cast<double>(*model.expert_count),
                               0.05, 1.0);

        uint64_t expert_sum = 0;
        for (const auto& l : model.layers) expert_sum = saturating_add(expert_sum, l.expert_bytes);

        if (expert_sum <= saturating_add(left.vram_left, left.ram_left)) {
            // All experts stay resident.
            for (size_t i = 0; i < model.layers.size(); ++i) {
                const uint64_t eb = model.layers[i].expert_bytes;
                if (eb == 0) continue;
                if (eb <= left.vram_left) {
                    left.vram_left -= eb;
                    plan.layers[i].expert_tier = MemoryTier::Vram;
                } else {
                    left.ram_left = sat_sub(left.ram_left, eb);
                    plan.layers[i].expert_tier = MemoryTier::Ram;
                }
            }
        } else {
            // Experts stream through staging slots and an LRU cache.
            uint64_t slot = 0;
            // One slot must take the active share of the largest layer, rounded up: 4 GiB of
            // experts at 0.25 need 1 GiB.
            for (const auto& l : model.layers) slot = std::max(slot, ceil_to_u64(static_cast<double>(l.expert_bytes) * share));
            // A slot that does not fit VRAM leaves the ring unset; unlike the dense case there is
            // no RAM-backed ring.
            if (slot >= 1 && slot <= left.vram_left) {
                plan.vram_ring_slots = std::min(wanted_slots, left.vram_left / slot);
                left.vram_left = sat_sub(left.vram_left, saturating_mul(slot, plan.vram_ring_slots));
                plan.ring_slot_bytes = slot;
                plan.ring_tier = MemoryTier::Vram;
            }
            // The cache gets all that is left in the larger of the two memories, VRAM on a tie,
            // never a mix. Setting the remainder to 0 makes it count as used below.
            if (left.vram_left >= left.ram_left && left.vram_left != 0) {
                plan.moe_cache_tier = MemoryTier::Vram;
                plan.moe_cache_budget_bytes = left.vram_left;
                left.vram_left = 0;
            } else if (left.ram_left != 0) {
                plan.moe_cache_tier = MemoryTier::Ram;
                plan.moe_cache_budget_bytes = left.ram_left;
                left.ram_left = 0;
            } else {
                plan.warnings.emplace_back(
                    "No remaining VRAM or RAM for MoE expert LRU cache; every active expert will stream directly from NVMe.");
            }
            for (size_t i = 0; i < model.layers.size(); ++i) {
                const uint64_t eb = model.layers[i].expert_bytes;
                if (eb == 0) continue;
                plan.layers[i].expert_tier = MemoryTier::NvmeStream;
                // Counts the full active share of the layer, with no allowance for cache hits.
                nvme_per_token = saturating_add(nvme_per_token, ceil_to_u64(static_cast<double>(eb) * share));
            }
        }

        // Strategy; a streamed global part alone does not change it.
        bool expert_nvme = false, any_nvme = false, any_ram = false;
        // expert_tier is empty for a layer without experts, and an empty optional never equals a
        // tier, so such layers do not count as streaming experts.
        for (const auto& p : plan.layers) {
            if (p.expert_tier == MemoryTier::NvmeStream) expert_nvme = true;
            if (p.tier == MemoryTier::NvmeStream) any_nvme = true;
            if (p.tier == MemoryTier::Ram || p.expert_tier == MemoryTier::Ram) any_ram = true;
        }
        // Tested from the slowest memory up: streamed experts outrank streamed layers, which
        // outrank anything in RAM. Comparing the VRAM budget with the KV size repeats the outcome
        // of the KV placement, since the cache was first in line.
        if (expert_nvme) plan.strategy = PlacementStrategy::MoeSmartLruCaching;
        else if (any_nvme) plan.strategy = PlacementStrategy::ThreeTierNvmeStreaming;
        else if (vram_budget < plan.kv_cache_bytes || plan.global_tier == MemoryTier::Ram || any_ram)
            plan.strategy = PlacementStrategy::HybridVramRam;
        else plan.strategy = PlacementStrategy::FullVram;
    }

    // A hybrid with nothing in VRAM is not one: say where everything really is.
    if (plan.strategy == PlacementStrategy::HybridVramRam && plan.kv_tier != MemoryTier::Vram &&
        plan.global_tier != MemoryTier::Vram && plan.ring_tier != MemoryTier::Vram &&
        plan.moe_cache_tier != MemoryTier::Vram &&
        std::none_of(plan.layers.begin(), plan.layers.end(), [](const LayerPlacement& p) {
            return p.tier == MemoryTier::Vram || p.expert_tier == MemoryTier::Vram;
        })) {
        plan.strategy = PlacementStrategy::RamResident;
    }

    // 11. What was used of each budget.
    plan.nvme_stream_bytes_per_token = nvme_per_token;
    plan.vram_used_bytes = sat_sub(vram_budget, left.vram_left);
    plan.ram_used_bytes = sat_sub(ram_budget, left.ram_left);
    return plan;
}

}  // namespace halvoren
