/*
 * A profile preset overwrites a fixed group of load options, and the defaults are the Balanced
 * preset plus cleared model paths.
 */
#include "engine/runtime/model/model_load_options.h"

namespace halvoren {

// Apply this before setting single fields, since it overwrites earlier choices. Ring slots, the
// memory budgets and the tokenizer warning keep their values.
void apply_profile_preset(ModelLoadOptions& options, RuntimeProfile profile) {
    switch (profile) {
        case RuntimeProfile::Eco:
            options.context_len = 2048;
            options.kv_precision = KvPrecision::Q8;
            options.io_workers = 2;
            options.evict_os_cache = true;
            options.vram_reserve_fraction = 0.2;
            options.ram_reserve_fraction = 0.3;
            break;
        case RuntimeProfile::Balanced:
            // Cleared explicitly because options may be reused: after Eco, the 2048 would
            // otherwise remain under Balanced.
            options.context_len.reset();
            options.kv_precision = KvPrecision::F16;
            options.io_workers = 2;
            options.evict_os_cache = true;
            options.vram_reserve_fraction = 0.15;
            options.ram_reserve_fraction = 0.2;
            break;
        case RuntimeProfile::Hpc:
            options.context_len = 8192;
            options.kv_precision = KvPrecision::F16;
            options.io_workers = 4;
            options.evict_os_cache = false;
            options.vram_reserve_fraction = 0.1;
            options.ram_reserve_fraction = 0.1;
            break;
    }
    // These values are the same for every profile, so they are set once after the switch.
    options.plan_ring_slots = 2;
    options.compute_threads = 0;
    options.use_gpu = true;
    options.gpu_min_elements = 32'768;
    options.profile = profile;
}

ModelLoadOptions default_model_load_options() {
    ModelLoadOptions options;
    apply_profile_preset(options, RuntimeProfile::Balanced);
    options.mmproj_path.reset();
    options.draft_path.reset();
    options.draft_tokens = 5;
    return options;
}

}  // namespace halvoren
