#include "apps/halvoren/plan_command.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "apps/halvoren/report_output.h"
#include "apps/halvoren/command_options.h"
#include "apps/halvoren/display_texts.h"
#include "apps/halvoren/option_scan.h"
#include "engine/core/gguf_model.h"
#include "engine/core/model_layout.h"
#include "engine/runtime/hub/model_file_facts.h"

namespace halvoren {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// from_chars leaves the value alone when it is out of range; the decimal reading of a double
// gives inf for a too-large magnitude and 0 for a too-small one. The magnitude's order is the
// position of the first non-zero mantissa digit relative to the point, plus the exponent.
double out_of_range_value(std::string_view body) {
    int64_t order = 0;
    bool seen_point = false;
    bool seen_nonzero = false;
    size_t i = 0;
    for (; i < body.size() && (is_digit(body[i]) || body[i] == '.'); ++i) {
        if (body[i] == '.') {
            seen_point = true;
        } else if (!seen_nonzero) {
            if (body[i] != '0') {
                seen_nonzero = true;
                if (!seen_point) order = 1;
            } else if (seen_point) {
                --order;
            }
        } else if (!seen_point) {
            ++order;
        }
    }
    int64_t exponent = 0;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        const bool negative = i < body.size() && body[i] == '-';
        if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
        for (; i < body.size(); ++i) {
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    return order + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

std::optional<double> parse_f64(std::string_view text) {
    std::string_view body = text;
    // from_chars takes a leading "-" but not "+".
    if (!body.empty() && body.front() == '+') {
        body.remove_prefix(1);
        if (!body.empty() && (body.front() == '-' || body.front() == '+')) return std::nullopt;
    }
    if (body.empty()) return std::nullopt;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (end != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        const bool negative = body.front() == '-';
        const double magnitude = out_of_range_value(negative ? body.substr(1) : body);
        return negative ? -magnitude : magnitude;
    }
    if (ec != std::errc()) return std::nullopt;
    return value;
}

std::optional<uint32_t> parse_ctx(std::string_view text) {
    const auto value = parse_positive_count(text);
    if (!value || *value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(*value);
}

}  // namespace

std::optional<uint64_t> parse_gib_bytes(std::string_view text) {
    const auto value = parse_f64(text);
    if (!value) return std::nullopt;
    const double gib_value = (std::isnan(*value) || *value < 0.0) ? 0.0 : *value;
    const double bytes = gib_value * 1'073'741'824.0;
    // 2^64 is the first double past the range.
    if (bytes >= 18'446'744'073'709'551'616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(bytes);
}

PlanOptions parse_plan_options(std::span<const std::string> options) {
    PlanOptions o;
    ClaimedOptions claimed(options.size());
    OptionErrors errors;
    scan_options(
        options,
        [&](std::string_view name, const std::string* next) -> size_t {
            if (name == "--vram-gb") {
                return checked_option(name, kExpectsNumber, next, parse_gib_bytes,
                                      [&](uint64_t v) { o.vram_budget_bytes = v; }, errors);
            }
            if (name == "--ram-gb") {
                return checked_option(name, kExpectsNumber, next, parse_gib_bytes,
                                      [&](uint64_t v) { o.ram_budget_bytes = v; }, errors);
            }
            if (name == "--ctx") {
                return checked_option(name, kExpectsPositive, next, parse_ctx, [&](uint32_t v) { o.context_len = v; },
                                      errors);
            }
            return 0;
        },
        &claimed);
    o.unknown_options = unclaimed_options(options, claimed);
    o.option_error = errors.first();
    return o;
}

PlacementRequest plan_request(const PlanOptions& options) {
    PlacementRequest request;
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
                                                         const HardwareProfile& hardware) {
    auto model = GgufModel::open(model_path, GgufParseLimits{});
    if (!model) return std::unexpected(model.error());
    const ModelLayout layout = ModelLayout::from_gguf(*model);
    const PlacementPlan plan = plan_placement(layout, hardware, plan_request(options));

    std::string out;
    auto o = std::back_inserter(out);
    const bool moe = layout.meta.expert_count && *layout.meta.expert_count >= 2;
    fmt::format_to(o, "Model     : {} ({}) | {:.2f} GiB | MoE: {}\n", layout.meta.name.value_or("n/a"),
                   layout.meta.architecture, gib(layout.total_bytes), moe ? "true" : "false");
    fmt::format_to(o, "Strategy  : {}\n", plan.strategy);
    fmt::format_to(o, "Budget    : Usable VRAM {:.2f} GiB (planned {:.2f} GiB) | Usable RAM {:.2f} GiB (planned {:.2f} GiB)\n",
                   gib(plan.usable_vram_bytes), gib(plan.vram_used_bytes), gib(plan.usable_ram_bytes),
                   gib(plan.ram_used_bytes));
    std::string tier;
    memory_tier_display(plan.kv_tier, tier);
    fmt::format_to(o, "KV-Cache  : {:.2f} MiB (ctx={}) -> {}\n", mib(plan.kv_cache_bytes), plan.context_len, tier);
    tier.clear();
    memory_tier_display(plan.global_tier, tier);
    fmt::format_to(o, "Globals   : {:.2f} MiB -> {}\n", mib(plan.global_weight_bytes), tier);

    uint64_t vram_layers = 0, ram_layers = 0, nvme_layers = 0, streamed_expert_layers = 0;
    for (const LayerPlacement& layer : plan.layers) {
        switch (layer.tier) {
            case MemoryTier::NvmeStream: ++nvme_layers; break;
            case MemoryTier::Ram: ++ram_layers; break;
            default: ++vram_layers; break;
        }
        if (layer.expert_tier == MemoryTier::NvmeStream) ++streamed_expert_layers;
    }
    fmt::format_to(o, "Layers    : {} VRAM | {} RAM | {} NVMe-Stream (total {})\n", vram_layers, ram_layers, nvme_layers,
                   plan.layers.size());
    if (plan.vram_ring_slots != 0) {
        tier.clear();
        optional_tier_display(plan.ring_tier, tier);
        fmt::format_to(o, "Ring Buf  : {} slots x {:.2f} MiB in {}\n", plan.vram_ring_slots, mib(plan.ring_slot_bytes),
                       tier);
    }
    if (plan.moe_cache_budget_bytes != 0) {
        tier.clear();
        optional_tier_display(plan.moe_cache_tier, tier);
        fmt::format_to(o, "MoE Cache : {:.2f} GiB LRU budget in {} ({} streamed expert layers)\n",
                       gib(plan.moe_cache_budget_bytes), tier, streamed_expert_layers);
    }
    if (plan.nvme_stream_bytes_per_token != 0) {
        fmt::format_to(o, "NVMe I/O  : ~{:.2f} GiB/token theoretical stream (before MoE cache hits)\n",
                       gib(plan.nvme_stream_bytes_per_token));
    }
    for (const auto& warning : plan.warnings) fmt::format_to(o, "Warning   : {}\n", warning);
    return out;
}

int run_plan(const std::string& model_path, std::span<const std::string> options, std::ostream& out,
             std::ostream& err) {
    const PlanOptions parsed = parse_plan_options(options);
    warn_unknown_options(err, parsed.unknown_options);
    auto report = render_plan_report(model_path, parsed, probe_hardware());
    return print_report(report, out, err);
}

}  // namespace halvoren
