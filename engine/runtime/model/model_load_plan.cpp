/*
 * Turns model metadata, load options and the placement planner's answer into plain numbers and
 * flags. In load_model the shape is checked first, the context length then goes into the planner's
 * request, and the resulting plan decides the ring layout. The functions share no state: facts
 * come in as arguments and results go back by value. The GPU decision alone reaches outside,
 * through the two callbacks it is handed.
 */
#include "engine/runtime/model/model_load_plan.h"

#include <algorithm>

#include "engine/compute/accelerator.h"

namespace halvoren {

std::expected<ModelShape, RuntimeError> derive_model_shape(const ModelLayout& layout) {
    // The braces are part of the texts: nothing is substituted into them.
    if (layout.layers.empty()) {
        return std::unexpected(RuntimeError::invalid_config("GGUF file contains no Transformer blocks (`blk.{i}.*`)"));
    }
    const ModelArchMeta& meta = layout.meta;
    if (!meta.embedding_length) return std::unexpected(RuntimeError::invalid_config("GGUF missing `{arch}.embedding_length`"));
    if (!meta.head_count) return std::unexpected(RuntimeError::invalid_config("GGUF missing `{arch}.attention.head_count`"));
    ModelShape shape;
    shape.hidden_dim = *meta.embedding_length;
    shape.n_heads = *meta.head_count;
    shape.n_kv_heads = meta.head_count_kv ? *meta.head_count_kv : *meta.head_count;
    // A declared key length wins over the quotient, and a declared 0 counts as absent. Width 4096
    // with 32 heads gives 128; with 30 heads a remainder is left, so without a key length the load
    // is refused.
    if (meta.key_length && *meta.key_length != 0) {
        shape.head_dim = *meta.key_length;
    } else if (shape.n_heads != 0 && shape.hidden_dim % shape.n_heads == 0) {
        shape.head_dim = shape.hidden_dim / shape.n_heads;
    } else {
        return std::unexpected(
            RuntimeError::invalid_config("embedding_length must be divisible by head_count or key_length must be set"));
    }
    return shape;
}

uint64_t resolve_max_seq_len(std::optional<uint32_t> model_context, std::optional<uint64_t> requested) {
    constexpr uint64_t kDefault = 4096;
    const uint64_t model_ctx = model_context ? *model_context : kDefault;
    const uint64_t want = requested ? *requested : std::min(model_ctx, kDefault);
    if (want == 0) return 1;
    // A request of 10000 against a model context of 8192 gives 8192. When the model declares no
    // context, the 4096 default is the cap too, so the same request becomes 4096.
    return std::min(want, std::max<uint64_t>(model_ctx, 1));
}

uint32_t kv_bytes_per_element(KvPrecision precision) {
    if (precision == KvPrecision::F32) return 4;
    if (precision == KvPrecision::F16) return 2;
    return 1;
}

namespace {

struct TierCounts {
    uint64_t vram = 0, ram = 0, nvme = 0;
};

TierCounts count_tiers(const PlacementPlan& plan) {
    TierCounts c;
    for (const LayerPlacement& l : plan.layers) {
        if (l.tier == MemoryTier::Vram) ++c.vram;
        if (l.tier == MemoryTier::Ram) ++c.ram;
        if (l.tier == MemoryTier::NvmeStream) ++c.nvme;
    }
    return c;
}

}  // namespace

KvPlan plan_with_kv_precision(const PlacementModelFacts& facts, const HardwareProfile& hardware,
                              PlacementRequest request, RuntimeProfile profile, KvPrecision precision) {
    request.kv_bytes_per_element = kv_bytes_per_element(precision);
    KvPlan first{plan_placement(facts, hardware, request), precision};
    if (profile != RuntimeProfile::Balanced || precision != KvPrecision::F16) return first;
    const TierCounts a = count_tiers(first.plan);
    // With every layer in VRAM a smaller KV cache cannot improve the placement, so the second
    // planning run is skipped.
    if (a.nvme == 0 && a.vram >= first.plan.layers.size()) return first;
    request.kv_bytes_per_element = 1;
    PlacementPlan second = plan_placement(facts, hardware, request);
    const TierCounts b = count_tiers(second);
    // A later count matters just when the earlier ones are equal: 4 VRAM, 10 RAM and 18 NVMe
    // layers against 4, 14 and 14 takes Q8 on the RAM count alone. A complete tie keeps F16.
    const bool better = b.ram != a.ram ? b.ram > a.ram : (b.nvme != a.nvme ? b.nvme < a.nvme : b.vram > a.vram);
    if (!better) return first;
    return {std::move(second), KvPrecision::Q8};
}

StreamingLayout plan_streaming(const ModelLoadOptions& options, const PlacementPlan& plan, uint64_t layer_count,
                               uint64_t largest_layer_bytes) {
    StreamingLayout s;
    const TierCounts tiers = count_tiers(plan);
    if (options.ring_slots) {
        // Slots past the layer count are never used and each one holds a buffer of the largest layer.
        s.ring_slots = std::clamp<uint64_t>(*options.ring_slots, 1, std::max<uint64_t>(layer_count, 1));
        s.resident_layer_count = s.ring_slots >= layer_count ? layer_count : 0;
    } else if (tiers.nvme == 0 || plan.vram_ring_slots == 0) {
        s.resident_layer_count = layer_count;
        s.ring_slots = std::max<uint64_t>(layer_count, 1);
    } else {
        const uint64_t base = std::max<uint64_t>(plan.vram_ring_slots, 2);
        const uint64_t fit = plan.usable_ram_bytes / std::max<uint64_t>(largest_layer_bytes, 1);
        const uint64_t spare = fit > base ? fit - base : 0;
        const uint64_t fast_layers = tiers.vram + tiers.ram;
        const uint64_t all_but_one = layer_count > 0 ? layer_count - 1 : 0;
        // Resident layers get the RAM left beside the base ring, limited to the layers planned for
        // VRAM or RAM and to one less than the model has, so this branch still streams. Base 2,
        // room for 20 layers and 6 fast ones of 32: spare is 18, 6 stay resident and the ring has
        // 8 slots.
        s.resident_layer_count = std::min({spare, fast_layers, all_but_one});
        s.ring_slots = std::max<uint64_t>(std::min(base + s.resident_layer_count, layer_count), 1);
    }
    s.io_threads = options.io_workers == 0 ? 1 : std::min<uint64_t>(options.io_workers, 8);
    s.trim_working_set = options.evict_os_cache && s.resident_layer_count < layer_count;
    s.keep_layers_warm = s.resident_layer_count >= layer_count;
    return s;
}

std::string_view decide_gpu_resident(const GpuResidentFacts& facts, const std::function<bool()>& layers_eligible,
                                     const std::function<bool()>& alloc_kv) {
    // The device test has to come first: load_model's alloc_kv callback dereferences the CUDA
    // backend, which is null without one. The allocation comes last so that a model refused by
    // another test claims no device memory.
    if (!facts.has_cuda) return "no-cuda";
    if (facts.moe) return "moe-model";
    if (facts.gemma_arch) return "geglu-arch";
    if (facts.softcap) return "softcap-arch";
    if (facts.head_dim == 0 || facts.head_dim % 2 != 0 || facts.head_dim > 256) return "unsupported-head-dim";
    // The output head runs on the same product kernels as the layers.
    if (!gpu_matmul_type(facts.lm_head_type)) return "unsupported-lm-head-dtype";
    if (!layers_eligible()) return "layer-ineligible";
    if (!alloc_kv()) return "kv-vram-alloc-failed";
    return "active";
}

uint64_t clamp_draft_tokens(uint64_t requested) { return std::clamp<uint64_t>(requested, 1, 16); }

ModelLoadOptions draft_load_options(const ModelLoadOptions& main, uint64_t main_max_seq_len) {
    ModelLoadOptions d;
    // The preset goes in first so that the assignments below win over whatever it set. Clearing
    // draft_path is what stops load_model from recursing past one draft.
    apply_profile_preset(d, main.profile);
    d.context_len = main_max_seq_len;
    d.ring_slots.reset();
    d.moe_cache_budget_bytes.reset();
    d.vram_budget_bytes.reset();
    d.ram_budget_bytes.reset();
    d.plan_ring_slots = 2;
    d.mmproj_path.reset();
    d.draft_path.reset();
    d.compute_threads = main.compute_threads;
    d.use_gpu = main.use_gpu;
    d.gpu_min_elements = 32'768;
    d.draft_tokens = 5;
    d.kv_precision = main.kv_precision;  // as requested, not the main load's re-plan
    return d;
}

}  // namespace halvoren
