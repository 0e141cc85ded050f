// ModelLoadOptions: what load_model is asked to build. A plain value, consumed by the load.
// Builders (the console's option scan, the gateway's load route, the studio) start from a
// profile preset and then set single fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/compute/tensors/kv_cache.h"
#include "engine/runtime/hub/runtime_profile.h"

namespace halvoren {

struct ModelLoadOptions {
    std::optional<uint64_t> context_len;             // none: min(model's context, 4096)
    std::optional<uint64_t> ring_slots;              // none: derived from the plan
    std::optional<uint64_t> moe_cache_budget_bytes;  // none: the plan's, else 256 MiB
    std::optional<uint64_t> vram_budget_bytes;
    std::optional<uint64_t> ram_budget_bytes;
    double vram_reserve_fraction = 0.15;
    double ram_reserve_fraction = 0.2;
    uint64_t plan_ring_slots = 2;
    std::optional<std::string> mmproj_path;  // none: looked for beside the model
    std::optional<std::string> draft_path;   // none: no draft
    uint64_t compute_threads = 0;            // 0: default_compute_threads (physical cores)
    uint64_t gpu_min_elements = 32'768;
    uint64_t io_workers = 2;    // 0 gives 1, above 8 gives 8
    uint64_t draft_tokens = 5;  // 0 gives 1, above 16 gives 16
    bool use_gpu = true;
    bool evict_os_cache = true;
    // Off for a model that has no tokenizer by design (the synthetic benchmark models).
    bool warn_missing_tokenizer = true;
    RuntimeProfile profile = RuntimeProfile::Balanced;
    KvPrecision kv_precision = KvPrecision::F16;
};

// Sets the fields a profile fixes (context length, KV precision, I/O workers, working-set
// trim, both reserve fractions, planner ring slots, compute threads, GPU use, the GPU size
// threshold and the profile) and leaves the projector, draft path and draft count alone.
//   Eco: context 2048, Q8, 2 workers, trim, 0.2 / 0.3.  Balanced: model's context, F16,
//   2 workers, trim, 0.15 / 0.2.  Hpc: context 8192, F16, 4 workers, no trim, 0.1 / 0.1.
void apply_profile_preset(ModelLoadOptions& options, RuntimeProfile profile);

// The Balanced preset with no projector, no draft and 5 draft tokens.
[[nodiscard]] ModelLoadOptions default_model_load_options();

}  // namespace halvoren
