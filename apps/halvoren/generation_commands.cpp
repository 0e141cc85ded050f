#include "apps/halvoren/generation_commands.h"

#include <chrono>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "engine/runtime/hub/placement_plan.h"
#include "engine/runtime/session/generate_chat.h"
#include "engine/runtime/session/model_runtime.h"

namespace halvoren {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

double prompt_rate(const GenerationResult& r) {
    const double secs = r.prefill_time.as_secs_f64();
    if (secs <= 0.0) return 0.0;
    const uint64_t fresh = r.prompt_tokens > r.prefix_cache_tokens ? r.prompt_tokens - r.prefix_cache_tokens : 0;
    return static_cast<double>(std::max<uint64_t>(fresh, 1)) / secs;
}

double generation_rate(const GenerationResult& r) {
    const double secs = r.decode_time.as_secs_f64();
    return secs > 0.0 ? static_cast<double>(r.generated_tokens) / secs : 0.0;
}

std::string speculative_suffix(const GenerationResult& r) {
    if (r.speculative_rounds == 0) return {};
    const double acc = r.drafted_tokens == 0
                           ? 0.0
                           : static_cast<double>(r.accepted_tokens) / static_cast<double>(r.drafted_tokens) * 100.0;
    return fmt::format(" | Speculative={}/{} ({:.0f}% acc, {} rounds)", r.accepted_tokens, r.drafted_tokens, acc,
                       r.speculative_rounds);
}

// No placement plan is made by the CPU runtime yet: every layer lives in RAM, or streams.
std::string strategy_label(const ModelRuntime& runtime) {
    return placement_strategy_label(runtime.all_layers_resident() ? PlacementStrategy::HybridVramRam
                                                                  : PlacementStrategy::ThreeTierNvmeStreaming);
}

int fail(std::ostream& err, const RuntimeError& e) {
    err << "error: " << e.message() << '\n';
    err.flush();
    return 1;
}

}  // namespace

bool ConsoleTokenSink::operator()(std::string_view piece) const {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    out.flush();
    out.clear();  // write errors are ignored
    return true;
}

std::string run_stats_line(const GenerationResult& r) {
    return fmt::format(
        "\n[Halvoren] prompt={} tok (cached={} tok | {:.1f} tok/s) | gen={} tok ({:.2f} tok/s) | TTFT={:.0f} ms | "
        "NVMe={:.2f} MiB | MoE hits={}/{}{}\n",
        r.prompt_tokens, r.prefix_cache_tokens, prompt_rate(r), r.generated_tokens, generation_rate(r),
        r.prefill_time.as_secs_f64() * 1000.0, static_cast<double>(r.nvme_bytes_read) / kMiB, r.moe_cache_hits,
        r.moe_cache_hits + r.moe_cache_misses, speculative_suffix(r));
}

int run_generation_command(const std::string& model_path, const GenerationCommandOptions& options,
                           std::ostream& out, std::ostream& err) {
    const auto load_start = std::chrono::steady_clock::now();
    auto runtime = load_model(model_path, options.load);
    if (!runtime) return fail(err, runtime.error());
    const double load_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - load_start).count();

    err << fmt::format("Loaded {} ({}) in {:.1f} ms | Profile: {} | Strategy: {} | SIMD: {} ({} threads) | "
                       "KV: {:.2f} MiB (ctx={}) | Mode: {}\n",
                       runtime->model_name(), runtime->layout().meta.architecture, load_ms,
                       runtime_profile_name(runtime->profile()), strategy_label(*runtime),
                       simd_level_text(runtime->engine().simd_level()), runtime->engine().threads(),
                       static_cast<double>(runtime->kv_bytes()) / kMiB, runtime->context_len(),
                       runtime->all_layers_resident() ? "resident-warm" : "nvme-streaming");
    err.flush();

    ConsoleTokenSink sink{out};
    std::expected<GenerationResult, RuntimeError> result;
    if (options.chat_template || options.system) {
        std::vector<ChatMessage> messages;
        if (options.system) messages.push_back({ChatRole::System, *options.system, {}});
        messages.push_back({ChatRole::User, options.prompt, {}});
        result = generate_chat(*runtime, messages, options.generation, sink);
    } else {
        result = generate_text(*runtime, options.prompt, options.generation, sink);
    }
    out << '\n';
    out.flush();
    out.clear();
    if (!result) return fail(err, result.error());
    err << run_stats_line(*result);
    err.flush();
    return 0;
}

}  // namespace halvoren
