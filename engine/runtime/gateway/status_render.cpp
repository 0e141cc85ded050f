/*
 * Turns a loaded runtime, or the bare hardware when there is no model, into two texts: JSON status
 * members and metrics in the Prometheus text format. The status renderers return their members
 * without outer braces, so the caller has to supply those. Small helpers build the nested Vulkan,
 * CUDA and cache parts, and paths are made valid UTF-8 before they are quoted. The metrics grow in
 * layers: up_and_generating_metrics extends up_metrics, and render_metrics_text extends that. No
 * function here takes a lock itself, so the caller must keep the runtime from changing during a
 * call.
 */
#include "engine/runtime/gateway/status_render.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "engine/compute/compute_engine.h"
#include "engine/runtime/gateway/routes.h"
#include "engine/runtime/hub/models_dir.h"
#include "engine/runtime/json/json_value.h"
#include "engine/runtime/model/model_runtime.h"
#include "platform/unicode.h"

namespace halvoren {

namespace {

// Braces are single because this text is never used as a format string; fmt would need them
// doubled.
constexpr std::string_view kInactiveVulkan =
    "{\"active\":false,\"device_name\":\"\",\"vendor\":\"\",\"vram_bytes\":0,\"compute_queue_family\":0}";

// Path text with bytes that are not UTF-8 replaced by U+FFFD.
std::string lossy(std::string_view text) {
    // Valid text is copied unchanged. Otherwise it is rebuilt one code point at a time, a loop
    // that ends only because decode_utf8 moves pos forward.
    if (platform::is_valid_utf8(text)) return std::string(text);
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) platform::append_utf8(out, platform::decode_utf8(text, pos));
    return out;
}

std::string_view projector_kind_text(ProjectorKind kind) {
    switch (kind) {
        case ProjectorKind::Idefics3: return "idefics3";
        case ProjectorKind::Gemma3: return "gemma3";
        // Mlp shares the return after the switch with values that match no case, so a text is
        // returned for every input.
        case ProjectorKind::Mlp: break;
    }
    return "mlp";
}

double gflops_of(const ComputeCounters& c) {
    // Whole seconds and the remainder are converted apart, so both conversions to double are
    // exact. With 6,000,000,000 flops in 1,500,000,000 ns, seconds is 1 + 0.5 and the result is 6
    // / 1.5 = 4.0.
    const double seconds = static_cast<double>(c.compute_nanos / 1'000'000'000) +
                           static_cast<double>(c.compute_nanos % 1'000'000'000) / 1e9;
    // With no compute time counted yet the rate is 0; dividing would give inf or nan, which JSON
    // cannot hold.
    if (seconds <= 0) return 0.0;
    const double g = static_cast<double>(c.flops) / 1e9 / seconds;
    return std::isfinite(g) ? g : 0.0;
}

struct VramCache {
    bool present = false;
    CudaCacheStats stats;
};

VramCache vram_cache_of(const ModelRuntime& runtime) {
    VramCache v;
    if (auto s = cuda_stats_snapshot(runtime.engine())) {
        v.present = true;
        v.stats = *s;
    }
    return v;
}

uint64_t kv_cache_bytes_of(const ModelRuntime& runtime) {
    // A GPU-resident runtime takes the figure from its accelerator, or 0 when there is none;
    // otherwise the runtime's own count is used.
    if (runtime.gpu_resident()) {
        Accelerator* cuda = runtime.engine().cuda();
        return cuda != nullptr ? cuda->gpu_resident_kv_bytes() : 0;
    }
    return runtime.kv_bytes();
}

// One series with its HELP and TYPE lines, which every series carries, loaded or not.
void append_metric(std::string& out, std::string_view name, std::string_view type, std::string_view help,
                   std::string_view value) {
    // The name is printed three times: in the HELP line, in the TYPE line and before the value, as
    // in "halvoren_up 1". Each line ends in a newline, so series can be appended one after
    // another. The value goes in as given and must already be number text.
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help, name, type, name, value);
}

}  // namespace

std::string vulkan_status_json(const std::optional<std::vector<VulkanDeviceInfo>>& devices) {
    // An absent list and an empty one give the same answer. This test has to come first, because
    // the index from select_preferred_gpu is dereferenced unchecked below and there must be a
    // device to choose.
    if (!devices || devices->empty()) return std::string(kInactiveVulkan);
    const VulkanDeviceInfo* chosen = &(*devices)[*select_preferred_gpu(*devices)];
    const std::string_view vendor = vulkan_vendor_text(chosen->vendor_id);
    return fmt::format("{{\"active\":true,\"device_name\":{},\"vendor\":{},\"vram_bytes\":{},\"compute_queue_family\":{}}}",
                       json_quote(lossy(chosen->device_name)), json_quote(vendor), chosen->vram_bytes,
                       chosen->compute_queue_family);
}

std::string unloaded_cuda_json(const HardwareProfile& hardware) {
    // Here "active" means that the hardware list names a GPU, while in the loaded status it means
    // that the engine has a CUDA accelerator. The cache counts are fixed zeros, as there is no
    // engine to ask.
    if (hardware.gpus.empty()) {
        return "{\"active\":false,\"device_name\":\"\",\"vram_total_bytes\":0,\"vram_cache_hits\":0,"
               "\"vram_cache_misses\":0,\"vram_cache_bytes\":0}";
    }
    // Just the first GPU is described, as in the loaded status.
    const GpuInfo& gpu = hardware.gpus.front();
    return fmt::format(
        "{{\"active\":true,\"device_name\":{},\"vram_total_bytes\":{},\"vram_cache_hits\":0,\"vram_cache_misses\":0,"
        "\"vram_cache_bytes\":0}}",
        json_quote(gpu.name), gpu.vram_total_bytes);
}

std::string render_unloaded_status_json(const HardwareProfile& hardware, RuntimeProfile profile,
                                        const std::optional<std::vector<VulkanDeviceInfo>>& vulkan) {
    const std::string_view simd = simd_level_text(active_simd_level());
    // The plan has the same members as in the loaded status, so a client can read both alike, with
    // the strategy "Standby" and the model null. With no plan or engine to ask, usable RAM is the
    // available RAM and the thread count is the logical CPU count, which is why both values are
    // passed twice.
    return fmt::format(
        "\"loaded\":false,\"engine\":\"halvoren\",\"version\":{},\"profile\":{},\"models_dir\":{},\"model\":null,"
        "\"plan\":{{\"strategy\":\"Standby\",\"vram_layers\":0,\"ram_layers\":0,\"nvme_layers\":0,\"vram_used_bytes\":0,"
        "\"ram_used_bytes\":0,\"usable_vram_bytes\":0,\"usable_ram_bytes\":{},\"nvme_stream_bytes_per_token\":0,"
        "\"vram_ring_slots\":0,\"moe_cache_budget_bytes\":0,\"warnings\":[]}},\"hardware\":{{\"cpu_cores\":{},"
        "\"num_threads\":{},\"simd_isa\":{},\"ram_total_bytes\":{},\"ram_available_bytes\":{},\"cuda\":{},"
        "\"vulkan\":{}}},\"telemetry\":{{\"matvec_calls\":0,\"gflops\":0.0,\"nvme_bytes_read\":0,\"layers_loaded\":0,"
        "\"warm_hits\":0}}",
        json_quote("0.1.0"), json_quote(runtime_profile_name(profile)), json_quote(lossy(models_dir())),
        hardware.ram_available_bytes, hardware.logical_cpus, hardware.logical_cpus, json_quote(simd),
        hardware.ram_total_bytes, hardware.ram_available_bytes, unloaded_cuda_json(hardware), vulkan_status_json(vulkan));
}

std::string render_status_json(const ModelRuntime& runtime) {
    const PlacementPlan& plan = runtime.plan();
    uint64_t vram_layers = 0, ram_layers = 0, nvme_layers = 0;
    // Each layer lands in exactly one count, and a tier that is neither Vram nor Ram counts as
    // NVMe, so the three add up to plan.layers.size(). Two Vram layers, one Ram layer and one
    // other give 2, 1 and 1.
    for (const auto& l : plan.layers) {
        if (l.tier == MemoryTier::Vram) ++vram_layers;
        else if (l.tier == MemoryTier::Ram) ++ram_layers;
        else ++nvme_layers;
    }
    std::string warnings;
    // Warnings a and b become "a","b". With none the text stays empty, and the brackets in the
    // format below make it [].
    for (size_t i = 0; i < plan.warnings.size(); ++i) {
        if (i > 0) warnings += ',';
        warnings += json_quote(plan.warnings[i]);
    }
    std::string projector;
    if (const auto& v = runtime.vision()) {
        // The escaped bytes are a UTF-8 bullet: a projector named p of kind Mlp with image size
        // 336 reads "p (mlp • 336px)". Without vision the text stays empty and is sent as an empty
        // string.
        projector = fmt::format("{} ({} \xE2\x80\xA2 {}px)", v->name, projector_kind_text(v->kind), v->image_size);
    }
    const ModelRuntime* draft = runtime.draft();
    const VramCache vram = vram_cache_of(runtime);
    std::string cuda;
    // This test also guards the else branch, which dereferences the accelerator pointer.
    if (runtime.engine().cuda() == nullptr) {
        cuda = "{\"active\":false,\"device_name\":\"\",\"vram_total_bytes\":0,\"vram_cache_hits\":0,"
               "\"vram_cache_misses\":0,\"vram_cache_bytes\":0,\"gpu_resident\":false,\"gpu_resident_kv_bytes\":0}";
    } else {
        // The GPU list is a separate source from the accelerator and may be empty even here. Name
        // and memory size then fall back to an empty string and 0, since front() on an empty
        // vector is undefined.
        const auto& gpus = runtime.hardware().gpus;
        cuda = fmt::format(
            "{{\"active\":true,\"device_name\":{},\"vram_total_bytes\":{},\"vram_cache_hits\":{},"
            "\"vram_cache_misses\":{},\"vram_cache_bytes\":{},\"gpu_resident\":{},\"gpu_resident_kv_bytes\":{}}}",
            json_quote(gpus.empty() ? std::string() : gpus.front().name),
            gpus.empty() ? 0 : gpus.front().vram_total_bytes, vram.stats.hits, vram.stats.misses,
            vram.stats.resident_bytes, runtime.gpu_resident() ? "true" : "false",
            runtime.engine().cuda()->gpu_resident_kv_bytes());
    }
    // Copied once, so the call counts and the GFLOP/s figure in this text come from the same
    // reading.
    const ComputeCounters counters = runtime.engine().counters();
    const PrefetchStats io = runtime.prefetch_stats();
    const HardwareProfile& hw = runtime.hardware();
    // Arguments fill the placeholders by position alone, so a new member needs its argument at the
    // same place in the list; two swapped numbers would still compile. Texts arrive already
    // quoted, while cuda, the Vulkan part and warnings are ready JSON and must not be quoted
    // again. A model that lists no shard paths is reported as 1 shard.
    return fmt::format(
        "\"loaded\":true,\"engine\":\"halvoren\",\"version\":\"0.1.0\",\"profile\":{},\"models_dir\":{},"
        "\"model\":{{\"id\":{},\"name\":{},\"path\":{},\"architecture\":{},\"layers\":{},\"shards\":{},\"max_seq_len\":{},"
        "\"cached_tokens\":{},\"kv_cache_bytes\":{},\"keep_layers_warm\":{},\"tied_embeddings\":{},"
        "\"vision_ready\":{},\"vision_projector\":{},\"speculative_active\":{},\"draft_model\":{},"
        "\"draft_tokens\":{}}},"
        "\"plan\":{{\"strategy\":{},\"vram_layers\":{},\"ram_layers\":{},\"nvme_layers\":{},\"vram_used_bytes\":{},"
        "\"ram_used_bytes\":{},\"usable_vram_bytes\":{},\"usable_ram_bytes\":{},\"nvme_stream_bytes_per_token\":{},"
        "\"vram_ring_slots\":{},\"moe_cache_budget_bytes\":{},\"warnings\":[{}]}},"
        "\"hardware\":{{\"cpu_cores\":{},\"num_threads\":{},\"simd_isa\":{},\"ram_total_bytes\":{},"
        "\"ram_available_bytes\":{},\"cuda\":{},\"vulkan\":{}}},"
        "\"telemetry\":{{\"matvec_calls\":{},\"flash_attn_calls\":{},\"gflops\":{:.2f},\"nvme_bytes_read\":{},"
        "\"layers_loaded\":{},\"warm_hits\":{}}}",
        json_quote(runtime_profile_name(runtime.profile())), json_quote(lossy(models_dir())),
        json_quote(api_model_id(runtime)), json_quote(runtime.model_name()), json_quote(lossy(runtime.model_path())),
        json_quote(runtime.layout().meta.architecture), plan.layers.size(),
        std::max<size_t>(1, runtime.model().shard_paths.size()), runtime.context_len(), runtime.cached_tokens().size(),
        kv_cache_bytes_of(runtime), runtime.keep_layers_warm() ? "true" : "false",
        runtime.tied_embeddings() ? "true" : "false", runtime.vision() ? "true" : "false", json_quote(projector),
        draft != nullptr ? "true" : "false", json_quote(draft != nullptr ? draft->model_name() : std::string()),
        runtime.draft_tokens(), json_quote(placement_strategy_label(plan.strategy)), vram_layers, ram_layers,
        nvme_layers, plan.vram_used_bytes, plan.ram_used_bytes, plan.usable_vram_bytes, plan.usable_ram_bytes,
        plan.nvme_stream_bytes_per_token, plan.vram_ring_slots, plan.moe_cache_budget_bytes, warnings,
        hw.logical_cpus, runtime.engine().threads(), json_quote(simd_level_text(runtime.engine().simd_level())),
        hw.ram_total_bytes, hw.ram_available_bytes, cuda, vulkan_status_json(runtime.engine().vulkan()), counters.matvec_calls,
        counters.flash_attn_calls, gflops_of(counters), io.nvme_bytes_read, io.layers_loaded, io.warm_hits);
}

std::string up_metrics() {
    std::string out;
    append_metric(out, "halvoren_up", "gauge", "Engine readiness status (1 = ready).", "1");
    return out;
}

// The flag comes from the caller and no runtime is needed, so unload_model can use this as its
// whole metrics text.
std::string up_and_generating_metrics(bool generating) {
    std::string out = up_metrics();
    append_metric(out, "halvoren_generating", "gauge", "Whether the engine is actively generating tokens.",
                  generating ? "1" : "0");
    return out;
}

// The result is a fixed text: the generating value is the one passed in, and install_runtime and
// clear_prefix_cache both pass false.
std::string render_metrics_text(const ModelRuntime& runtime, bool generating) {
    const ComputeCounters counters = runtime.engine().counters();
    const PrefetchStats io = runtime.prefetch_stats();
    const VramCache vram = vram_cache_of(runtime);
    std::string out = up_and_generating_metrics(generating);
    auto metric = [&out](std::string_view name, std::string_view type, std::string_view help, std::string value) {
        append_metric(out, name, type, help, value);
    };
    metric("halvoren_matvec_calls_total", "counter", "Total matrix-vector / GEMM kernel invocations.",
           std::to_string(counters.matvec_calls));
    metric("halvoren_flash_attn_calls_total", "counter", "Total Online-Softmax FlashAttention invocations.",
           std::to_string(counters.flash_attn_calls));
    // This is total flops over total compute time, not the current speed. Two decimals are kept,
    // so 0.004 prints as 0.00.
    metric("halvoren_compute_gflops", "gauge", "Cumulative effective compute throughput in GFLOP/s.",
           fmt::format("{:.2f}", gflops_of(counters)));
    // Goes down when the prefix cache is emptied, hence a gauge and not a counter.
    metric("halvoren_kv_cache_tokens", "gauge", "Currently cached prefix tokens in KV-cache.",
           std::to_string(runtime.cached_tokens().size()));
    metric("halvoren_kv_cache_max_tokens", "gauge", "Maximum configured context sequence length.",
           std::to_string(runtime.context_len()));
    metric("halvoren_kv_cache_bytes", "gauge", "Allocated KV-cache memory in bytes.",
           std::to_string(kv_cache_bytes_of(runtime)));
    metric("halvoren_nvme_bytes_read_total", "counter", "Total weight bytes streamed from storage.",
           std::to_string(io.nvme_bytes_read));
    metric("halvoren_layers_loaded_total", "counter", "Total Transformer layers served by prefetcher.",
           std::to_string(io.layers_loaded));
    metric("halvoren_layer_warm_hits_total", "counter", "Layer requests served directly from warm ring slots.",
           std::to_string(io.warm_hits));
    // Hits, misses and bytes all come from the single snapshot taken above, so they belong
    // together.
    metric("halvoren_vram_cache_hits_total", "counter", "Resident CUDA VRAM weight cache hits.",
           std::to_string(vram.stats.hits));
    metric("halvoren_vram_cache_misses_total", "counter", "Resident CUDA VRAM weight cache misses.",
           std::to_string(vram.stats.misses));
    metric("halvoren_vram_cache_bytes", "gauge", "Bytes pinned in CUDA resident VRAM weight cache.",
           std::to_string(vram.stats.resident_bytes));
    return out;
}

}  // namespace halvoren
