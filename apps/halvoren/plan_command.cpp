/*
 * Reports where a model's layers, cache and shared weights would be placed in memory. The options
 * become a PlanOptions and then a PlacementRequest; render_plan_report joins that request with the
 * layout read from the model file and hands both to plan_placement, whose result it only formats
 * and counts. run_plan drives the sequence and supplies the probed hardware, so the report can
 * also be rendered for a hardware profile that was not probed.
 */
#include "apps/halvoren/plan_command.h"

#include <cmath>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "apps/halvoren/report_output.h"
#include "apps/halvoren/command_options.h"
#include "apps/halvoren/display_texts.h"
#include "apps/halvoren/option_ranges.h"
#include "apps/halvoren/option_scan.h"
#include "engine/core/gguf_model.h"
#include "engine/core/model_layout.h"
#include "engine/runtime/hub/model_file_facts.h"

namespace halvoren {

uint64_t gib_to_bytes(double gib_value) {
    // NaN passes every later comparison as false and has no defined conversion to an integer, so
    // it becomes 0 here, as negative sizes do.
    if (std::isnan(gib_value) || gib_value < 0.0) gib_value = 0.0;
    const double bytes = gib_value * 1'073'741'824.0;
    // 2^64 is the first double past the range.
    if (bytes >= 18'446'744'073'709'551'616.0) return std::numeric_limits<uint64_t>::max();
    // Only values from 0 to below 2^64 get this far, which the cast can hold. It drops any
    // fraction of a byte: 1.5 GiB gives exactly 1,610,612,736.
    return static_cast<uint64_t>(bytes);
}

PlanOptions parse_plan_options(std::span<const std::string> options) {
    PlanOptions o;
    ClaimedOptions claimed(options.size());
    OptionErrors errors;
    // The handler writes each accepted value straight into `o`, so a field whose option is absent
    // stays empty.
    scan_options(
        options,
        [&](std::string_view name, const std::string* next) -> size_t {
            if (name == "--vram-gb") {
                return real_option(name, next, [&](double v) { o.vram_budget_bytes = gib_to_bytes(v); }, errors);
            }
            if (name == "--ram-gb") {
                return real_option(name, next, [&](double v) { o.ram_budget_bytes = gib_to_bytes(v); }, errors);
            }
            if (name == "--ctx") {
                // A plan generates nothing: any context a 32-bit count holds is one to plan for.
                static constexpr OptionRange kPlanContext{"--ctx", OptionNumber::Count, 1, 4'294'967'295.0};
                // The range ends at the largest uint32_t, which the narrowing cast below relies
                // on. A repeated --ctx overwrites the earlier value.
                return checked_option(
                    name, range_text(kPlanContext), next,
                    [](std::string_view text) { return count_in_range(kPlanContext, text); },
                    [&](uint64_t v) { o.context_len = static_cast<uint32_t>(v); }, errors);
            }
            // Answering 0 leaves the element unmarked, which is how unclaimed_options finds it
            // once the scan is over.
            return 0;
        },
        &claimed);
    o.unknown_options = unclaimed_options(options, claimed);
    o.option_error = errors.first();
    return o;
}

PlacementRequest plan_request(const PlanOptions& options) {
    PlacementRequest request;
    // A budget or context that was not given is handed on empty, not as 0.
    request.vram_budget_bytes = options.vram_budget_bytes;
    request.ram_budget_bytes = options.ram_budget_bytes;
    request.context_len = options.context_len;
    request.vram_reserve_fraction = 0.15;
    request.ram_reserve_fraction = 0.2;
    request.ring_slots = 2;
    request.kv_bytes_per_element = 2;
    return request;
}

std::expected<std::string, GgufError> render_plan_report(const std::string& model_path, const PlanOptions& options,
                                                         const HardwareProfile& hardware,
                                                         std::vector<std::string>* notes) {
    auto model = GgufModel::open(model_path, GgufParseLimits{});
    // A file that cannot be opened ends here, before any note is added.
    if (!model) return std::unexpected(model.error());
    const ModelLayout layout = ModelLayout::from_gguf(*model);
    PlacementRequest request = plan_request(options);
    // As the loader does: a context past the model's own is the model's.
    const std::optional<uint32_t> model_context = layout.meta.context_length;
    // A model that states no context length, or states 0, leaves the request as it is. With a
    // model limit of 8192, --ctx 10000 is planned at 8192 and --ctx 4096 stays 4096.
    if (request.context_len && model_context && *model_context > 0 && *request.context_len > *model_context) {
        if (notes) {
            notes->push_back(fmt::format("the model holds at most {} positions; the plan is for {}, not the {} asked for",
                                         *model_context, *model_context, *request.context_len));
        }
        // Overwritten only after the note has quoted the requested length, and before
        // plan_placement reads the request.
        request.context_len = *model_context;
    }
    const PlacementPlan plan = plan_placement(layout, hardware, request);

    std::string out;
    auto o = std::back_inserter(out);
    // A missing expert count and a count of 1 both print as not MoE.
    const bool moe = layout.meta.expert_count && *layout.meta.expert_count >= 2;
    fmt::format_to(o, "Model     : {} ({}) | {} | MoE: {}\n", layout.meta.name.value_or("n/a"),
                   layout.meta.architecture, size_text(layout.total_bytes), moe ? "true" : "false");
    fmt::format_to(o, "Strategy  : {}\n", plan.strategy);
    fmt::format_to(o, "Budget    : Usable VRAM {} (planned {}) | Usable RAM {} (planned {})\n",
                   size_text(plan.usable_vram_bytes), size_text(plan.vram_used_bytes), size_text(plan.usable_ram_bytes),
                   size_text(plan.ram_used_bytes));
    // One string serves for every tier name below; it is cleared before each reuse so that no
    // earlier name stays in it.
    std::string tier;
    memory_tier_display(plan.kv_tier, tier);
    fmt::format_to(o, "KV-Cache  : {} (ctx={}) -> {}\n", size_text(plan.kv_cache_bytes), plan.context_len, tier);
    tier.clear();
    memory_tier_display(plan.global_tier, tier);
    fmt::format_to(o, "Globals   : {} -> {}\n", size_text(plan.global_weight_bytes), tier);

    uint64_t vram_layers = 0, ram_layers = 0, nvme_layers = 0, streamed_expert_layers = 0;
    for (const LayerPlacement& layer : plan.layers) {
        // Any tier other than NVMe streaming and RAM counts as VRAM, so the three counters add up
        // to plan.layers.size().
        switch (layer.tier) {
            case MemoryTier::NvmeStream: ++nvme_layers; break;
            case MemoryTier::Ram: ++ram_layers; break;
            default: ++vram_layers; break;
        }
        // Counted apart from the layer's own tier: a layer in VRAM whose experts are streamed
        // raises both vram_layers and this counter.
        if (layer.expert_tier == MemoryTier::NvmeStream) ++streamed_expert_layers;
    }
    fmt::format_to(o, "Layers    : {} VRAM | {} RAM | {} NVMe-Stream (total {})\n", vram_layers, ram_layers, nvme_layers,
                   plan.layers.size());
    // The ring, MoE cache and NVMe lines appear only when their figure is not zero, so a reader of
    // the report cannot count on a fixed number of lines.
    if (plan.vram_ring_slots != 0) {
        tier.clear();
        optional_tier_display(plan.ring_tier, tier);
        fmt::format_to(o, "Ring Buf  : {} slots x {} in {}\n", plan.vram_ring_slots, size_text(plan.ring_slot_bytes),
                       tier);
    }
    if (plan.moe_cache_budget_bytes != 0) {
        tier.clear();
        optional_tier_display(plan.moe_cache_tier, tier);
        fmt::format_to(o, "MoE Cache : {} LRU budget in {} ({} streamed expert layers)\n",
                       size_text(plan.moe_cache_budget_bytes), tier, streamed_expert_layers);
    }
    if (plan.nvme_stream_bytes_per_token != 0) {
        fmt::format_to(o, "NVMe I/O  : ~{}/token theoretical stream (before MoE cache hits)\n",
                       size_text(plan.nvme_stream_bytes_per_token));
    }
    for (const auto& warning : plan.warnings) fmt::format_to(o, "Warning   : {}\n", warning);
    return out;
}

int run_plan(const std::string& model_path, std::span<const std::string> options, std::ostream& out,
             std::ostream& err) {
    const PlanOptions parsed = parse_plan_options(options);
    warn_unknown_options(err, parsed.unknown_options);
    std::vector<std::string> notes;
    auto report = render_plan_report(model_path, parsed, probe_hardware(), &notes);
    // The notes are complete only once the report is rendered, and are written before print_report
    // so that they come ahead of the report or its error.
    write_notes(err, notes);
    return print_report(report, out, err);
}

}  // namespace halvoren
