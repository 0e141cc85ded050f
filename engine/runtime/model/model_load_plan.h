// The decisions of a model load that need no file, thread or device: the model's shape and
// its checks, the context length, the KV precision re-plan, the streaming ring and resident
// layers, and the options of a draft load. load_model runs them in its order.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "engine/core/ggml_type.h"
#include "engine/core/model_layout.h"
#include "engine/runtime/error/runtime_error.h"
#include "engine/runtime/hub/hardware_profile.h"
#include "engine/runtime/hub/placement_plan.h"
#include "engine/runtime/model/model_load_options.h"

namespace halvoren {

struct ModelShape {
    uint64_t hidden_dim = 0;
    uint64_t n_heads = 0;
    uint64_t n_kv_heads = 0;  // the head count when the model declares no KV head count
    uint64_t head_dim = 0;
};

// The architecture checks, in order: no layers, no embedding length, no head count, no
// derivable head width (each InvalidConfig with its fixed text).
[[nodiscard]] std::expected<ModelShape, RuntimeError> derive_model_shape(const ModelLayout& layout);

// Requested = the option, else min(model's context or 4096, 4096); 0 gives 1; never above
// the model's context (a declared 0 counts as 1).
[[nodiscard]] uint64_t resolve_max_seq_len(std::optional<uint32_t> model_context, std::optional<uint64_t> requested);

// Bytes per KV element the planner assumes: 4 for F32, 2 for F16, 1 for Q8.
[[nodiscard]] uint32_t kv_bytes_per_element(KvPrecision precision);

struct KvPlan {
    PlacementPlan plan;
    KvPrecision precision;
};

// Plans once; for Balanced with F16 whose plan is not all in VRAM, plans again at 1 byte
// per element and takes that plan with Q8 when it has more RAM layers, else fewer NVMe
// layers, else more VRAM layers.
[[nodiscard]] KvPlan plan_with_kv_precision(const PlacementModelFacts& facts, const HardwareProfile& hardware,
                                            PlacementRequest request, RuntimeProfile profile, KvPrecision precision);

struct StreamingLayout {
    uint64_t ring_slots = 1;
    uint64_t resident_layer_count = 0;
    uint64_t io_threads = 1;
    bool trim_working_set = false;
    bool keep_layers_warm = false;
};

// The ring and resident layers: from the ring_slots option when given, else all layers
// when nothing streams from NVMe, else what the RAM budget holds beside the ring.
[[nodiscard]] StreamingLayout plan_streaming(const ModelLoadOptions& options, const PlacementPlan& plan,
                                             uint64_t layer_count, uint64_t largest_layer_bytes);

// What the GPU-resident decision tests before it scans layers or touches the device.
struct GpuResidentFacts {
    bool has_cuda = false;
    bool moe = false;
    bool gemma_arch = false;
    bool softcap = false;  // attention or final logit soft-cap declared
    uint64_t head_dim = 0;
    GgmlType lm_head_type = GgmlType::F32;  // the output weight's, or the embedding's when tied
};

// The status word of the first test that holds: "no-cuda", "moe-model", "geglu-arch",
// "softcap-arch", "unsupported-head-dim", "unsupported-lm-head-dtype", then
// "layer-ineligible" when `layers_eligible` says no and "kv-vram-alloc-failed" when
// `alloc_kv` fails; "active" otherwise. The two calls run only when every earlier test
// passed, in that order.
[[nodiscard]] std::string_view decide_gpu_resident(const GpuResidentFacts& facts,
                                                   const std::function<bool()>& layers_eligible,
                                                   const std::function<bool()>& alloc_kv);

// 0 gives 1, above 16 gives 16.
[[nodiscard]] uint64_t clamp_draft_tokens(uint64_t requested);

// The options of a draft load, built from the main options and the main model's context.
[[nodiscard]] ModelLoadOptions draft_load_options(const ModelLoadOptions& main, uint64_t main_max_seq_len);

}  // namespace halvoren
