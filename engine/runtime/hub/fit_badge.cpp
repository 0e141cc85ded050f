/*
 * Rates how well a model of a given size fits the machine's memory, and separately picks a
 * language label from its name, architecture and size. fit_badge starts from the profile
 * recommend_profile gives and replaces it with eco in the two cases where the model is streamed
 * from disk. Both look at the single GPU with the most free VRAM, not at a sum over GPUs. Budget
 * arithmetic saturates instead of wrapping, so huge sizes still compare correctly.
 */
#include "engine/runtime/hub/fit_badge.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/runtime/hub/hub_text.h"

namespace halvoren {

namespace {

constexpr uint64_t GIB = 1'073'741'824;
constexpr uint64_t MIB = 1'048'576;

uint64_t largest_free_vram(const HardwareProfile& hw) {
    uint64_t v = 0;
    for (const auto& g : hw.gpus) v = std::max(v, g.vram_free_bytes);
    return v;
}

uint64_t scaled(double factor, uint64_t bytes) {
    double v = factor * static_cast<double>(bytes);
    // Written as a negation so that NaN also gives 0.
    if (!(v > 0)) return 0;
    // The limit is 2^64, the first double too large for uint64_t; converting it or anything above
    // would be undefined behaviour.
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(v);
}

// Tests against the maximum minus b, because a + b would already have wrapped before it could be
// compared.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

double gib(uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(GIB); }

}  // namespace

std::string_view recommend_profile(uint64_t model_size_bytes, const HardwareProfile& hw) {
    // Checked first, so scarce RAM gives eco however large the GPU is. A 6 GiB model needs at
    // least 6.5 GiB of available RAM to get past this line.
    if (hw.ram_total_bytes <= 8 * GIB || hw.ram_available_bytes < sat_add(model_size_bytes, 512 * MIB)) return "eco";
    if (!hw.gpus.empty() && hw.ram_total_bytes >= 32 * GIB && largest_free_vram(hw) >= 12 * GIB) return "hpc";
    return "balanced";
}

FitBadge fit_badge(uint64_t model_size_bytes, const HardwareProfile& hw) {
    const uint64_t v = largest_free_vram(hw);
    const uint64_t vram_budget = scaled(0.85, v);
    const uint64_t ram_budget = scaled(0.8, hw.ram_available_bytes);
    const uint64_t total_budget = sat_add(vram_budget, ram_budget);
    // The extra 256 MiB is headroom on top of the weights. With 10 GiB of free VRAM the budget is
    // 8.5 GiB, so an 8 GiB model, needing 8.25, still fits fully.
    const uint64_t need = sat_add(model_size_bytes, 256 * MIB);

    FitBadge out;
    out.recommended_profile = recommend_profile(model_size_bytes, hw);
    if (vram_budget != 0 && need <= vram_budget) {
        out.fit_badge = "Full-VRAM";
        out.fit_level = "optimal";
    } else if (vram_budget != 0 && need <= total_budget) {
        out.fit_badge = "Hybrid-VRAM+RAM";
        out.fit_level = "good";
    } else if (vram_budget == 0 && need <= total_budget) {
        out.fit_badge = "RAM-Resident";
        out.fit_level = "good";
    } else if (total_budget <= UINT64_MAX / 2 && model_size_bytes > 2 * total_budget) {
        // Reached when the model alone is more than twice the combined budget: with 10 GiB, a 21
        // GiB model lands here and a 15 GiB one in the last branch. The UINT64_MAX / 2 test keeps
        // the doubling from wrapping.
        out.fit_badge = "Heavy \u2022 NVMe Stream";
        out.fit_level = "heavy_warning";
        out.recommended_profile = "eco";
        out.fit_warning = fmt::format(
            "Heavy for this PC ({:.1f} GiB model vs {:.1f} GiB VRAM / {:.1f} GiB RAM). Runs without OOM via 3-Tier "
            "NVMe Streaming, but expect slow token speeds and ensure >= {:.1f} GiB free SSD space.",
            gib(model_size_bytes), gib(v), gib(hw.ram_total_bytes), gib(model_size_bytes) + 2.0);
    } else {
        out.fit_badge = "3-Tier-NVMe-Eco";
        out.fit_level = "eco_stream";
        out.recommended_profile = "eco";
        out.fit_warning = fmt::format(
            "Exceeds your free RAM/VRAM ({:.1f} GiB VRAM, {:.1f} GiB RAM). Will stream {:.1f} GiB from NVMe SSD in "
            "Eco mode (slower than VRAM).",
            gib(v), gib(hw.ram_total_bytes), gib(model_size_bytes));
    }
    return out;
}

std::string_view language_badge(std::string_view name, std::string_view architecture, uint64_t size_bytes) {
    std::string key = hub::ascii_lower(name);
    // The space keeps a search word from matching across the end of the name and the start of the
    // architecture.
    key += ' ';
    key += hub::ascii_lower(architecture);
    auto has = [&](std::string_view w) { return key.find(w) != std::string::npos; };
    const bool sea_family = has("gemma") || has("sea-lion") || has("sailor");

    // The first match wins, so the order of these tests matters.
    if (has("embedding")) return "Vector Embedding \u2022 100+ Langs (BM & EN)";
    if (has("smolvlm")) return "Vision Multimodal (SigLIP) \u2022 EN Image Q&A & OCR";
    // The size test applies to any family, so a small qwen or gemma file stops here before its own
    // tests.
    if (has("smollm") || size_bytes < 230'686'720) return "EN Only \u2022 Ultra-Lite";
    if (has("kimi")) return "Frontier SWE & Code \u2022 EN / ZH / Multilingual";
    if (has("deepseek")) return "Deep Reasoning (R1) \u2022 EN / ZH / BM + Math & Code";
    // Limits rise from line to line: a qwen file of 1,000,000,000 bytes fails this one and takes
    // the next.
    if (has("qwen") && size_bytes < 734'003'200) return "EN + Basic BM/SEA (Edge)";
    if (has("qwen") && size_bytes < 1'782'579'200) return "Fluent BM & EN (29+ Langs) + Code";
    if (has("qwen")) return "Strong BM & EN (100+ Langs) + Code";
    // Size comes before the name test, so a file this small gets the edge label even if its name
    // contains "vision" or "4b".
    if (sea_family && size_bytes < 471'859'200) return "Edge EN + Basic Multilingual (270M)";
    if (sea_family && (has("vision") || has("4b"))) return "Vision + Fluent BM/SEA & EN (140+ Langs)";
    if (sea_family) return "Fluent BM/SEA & EN (140+ Langs)";
    if ((has("llama") || has("mistral")) && size_bytes < 1'258'291'200) return "Strong EN \u2022 Basic Multilingual";
    if (has("llama") || has("mistral")) return "Strong EN & Multilingual";
    return "Multilingual GGUF";
}

}  // namespace halvoren
