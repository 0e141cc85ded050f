/*
 * Loads a model, given by path or written as a temporary synthetic one, and times two generation
 * turns on it. The first turn runs a cold prompt; the second runs the same prompt with two tokens
 * added, so that it can reuse what the first left in the cache. Both turns must therefore use the
 * same runtime, in this order. Sampling is fixed to the top candidate. Each turn's line is flushed
 * as soon as it is known, and an error ends the run at the step where it occurs.
 */
#include "apps/halvoren/bench_model_command.h"

#include <algorithm>
#include <chrono>
#include <ostream>

#include <fmt/format.h>

#include "apps/halvoren/console_generation.h"
#include "apps/halvoren/display_texts.h"
#include "apps/halvoren/command_options.h"
#include "apps/halvoren/option_ranges.h"
#include "apps/halvoren/option_scan.h"
#include "apps/halvoren/synthetic_model.h"
#include "engine/runtime/hub/placement_plan.h"
#include "engine/runtime/generation/generate_chat.h"
#include "engine/runtime/model/model_load_options.h"
#include "engine/runtime/model/model_runtime.h"
#include "engine/runtime/decoding/prompt_budget.h"
#include "platform/system_info.h"
#include "platform/terminal.h"

namespace halvoren {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;


// Changes only A to Z and leaves all other bytes alone, so the result does not depend on the
// locale.
std::string lower_ascii_letters(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// With top_k 1 a single candidate is left at each step, so the choice involves no chance. A repeat
// penalty of 1 with an empty window leaves the scores as they are.
GenerationOptions bench_generation_options(uint64_t max_tokens) {
    GenerationOptions options;
    options.max_tokens = max_tokens;
    options.top_k = 1;
    options.temperature = 0.0f;
    options.top_p = 1.0f;
    options.min_p = 0.0f;
    options.repeat_penalty = 1.0f;
    options.repeat_window = 0;
    options.seed = 0;
    return options;
}

// One turn with every piece collected; a long prefill shows its progress on a terminal.
std::expected<ConsoleTurn, RuntimeError> run_turn(ModelRuntime& runtime, std::vector<uint32_t> prompt,
                                                  const GenerationOptions& options, std::ostream& err) {
    ProgressLine progress(err, platform::standard_error_is_terminal());
    CollectingSink sink;
    return generate_on_console(runtime, std::move(prompt), options, sink, &progress);
}

// A duration of zero gives a rate of 0, so the report shows 0.0 and not infinity.
double rate(uint64_t tokens, const GenerationDuration& d) {
    const double secs = d.as_secs_f64();
    return secs > 0.0 ? static_cast<double>(tokens) / secs : 0.0;
}

}  // namespace

// Walks the words with an index that every branch must advance by the number of words it used, or
// the loop would not end. Values that were changed are noted, and bad ones are gathered in errors,
// so parsing itself always runs to the last word.
BenchModelOptions parse_bench_model_options(std::span<const std::string> words) {
    BenchModelOptions o;
    OptionErrors errors;
    // Letter case is ignored, so MoE is accepted and stored as moe. An empty result tells
    // checked_option that the value is not one of the two kinds.
    const auto parse_synthetic = [](std::string_view text) -> std::optional<std::string> {
        std::string kind = lower_ascii_letters(text);
        if (kind != "dense" && kind != "moe") return std::nullopt;
        return kind;
    };
    size_t i = 0;
    while (i < words.size()) {
        const std::string& word = words[i];
        // Null at the last word, which is how an option learns that its value is absent.
        const std::string* next = i + 1 < words.size() ? &words[i + 1] : nullptr;
        const auto positive = [&](auto apply) { i += count_option(word, next, apply, errors); };
        if (word == "--synthetic") {
            i += checked_option(word, "dense or moe", next, parse_synthetic, [&](std::string kind) { o.synthetic = kind; },
                                errors);
        } else if (word == "--prompt-tokens") {
            positive([&](uint64_t n) {
                o.prompt_tokens = std::max<uint64_t>(n, 2);
                if (n < 2) errors.changed("--prompt-tokens 1 is below the 2 tokens a turn needs; using 2");
            });
        } else if (word == "--gen-tokens") {
            positive([&](uint64_t n) { o.gen_tokens = n; });
        } else if (word == "--threads") {
            i += count_option(word, next, [&](uint64_t n) { o.threads = n; }, errors);
        } else if (word == "--ring-slots") {
            positive([&](uint64_t n) { o.ring_slots = n; });
        } else if (word == "--kv-prec") {
            i += checked_option(word, kExpectsKvPrecision, next, parse_kv_precision,
                                [&](KvPrecision p) { o.kv_precision = p; }, errors);
        } else if (word == "--" && next && !o.model_path) {
            o.model_path = *next;  // after "--" a path may begin with "-"
            i += 2;
        } else {
            // The first word without a leading dash becomes the model path. Later words, and
            // dashed ones with no branch above, are reported only if looks_like_option accepts
            // them.
            if (!word.starts_with("-") && !o.model_path) {
                o.model_path = word;
            } else if (looks_like_option(word)) {
                o.unknown_options.push_back(word);
            }
            i += 1;
        }
    }
    o.option_error = errors.first();
    o.notes = errors.notes();
    return o;
}

std::vector<uint32_t> bench_cold_prompt(uint64_t count, uint64_t vocab) {
    // The floor of 4 keeps w - 3 at 1 or more, so the remainder below never divides by zero.
    const auto w = static_cast<uint32_t>(std::max<uint64_t>(vocab, 4));
    std::vector<uint32_t> prompt(std::max<uint64_t>(count, 2));
    // Counts up from 3 and wraps at the end of the vocabulary, so ids 0 to 2 do not occur. With a
    // vocabulary of 10 and 9 tokens the prompt is 3, 4, 5, 6, 7, 8, 9, 3, 4.
    for (size_t k = 0; k < prompt.size(); ++k) prompt[k] = 3 + static_cast<uint32_t>(k) % (w - 3);
    return prompt;
}

std::expected<void, RuntimeError> run_bench_model(std::span<const std::string> words, std::ostream& out,
                                                  std::ostream& err) {
    BenchModelOptions options = parse_bench_model_options(words);
    warn_unknown_options(err, options.unknown_options);
    write_notes(err, options.notes);
    options.threads = bound_thread_count(options.threads, platform::logical_processor_count(), err);
    std::optional<std::string> synthetic_path;
    std::string path;
    if (options.model_path) {
        path = *options.model_path;
    } else {
        auto written = write_synthetic_model(options.synthetic);
        if (!written) return std::unexpected(std::move(written.error()));
        // Set only for a model written here. It later switches off the warning about a missing
        // tokenizer and marks the file for removal.
        synthetic_path = *written;
        path = *written;
    }

    ModelLoadOptions load = default_model_load_options();
    load.compute_threads = options.threads;
    load.kv_precision = options.kv_precision;
    load.ring_slots = options.ring_slots;
    load.warn_missing_tokenizer = !synthetic_path.has_value();
    // The clock starts after any synthetic model has been written, so the startup time covers
    // load_model alone.
    const auto load_start = std::chrono::steady_clock::now();
    auto runtime = load_model(path, load);
    if (!runtime) return std::unexpected(std::move(runtime.error()));
    const double startup_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - load_start).count();
    ModelRuntime& rt = *runtime;
    // The note can only be made now, because the layer count it compares with is known once the
    // model is loaded.
    if (options.ring_slots) {
        if (auto note = ring_slots_note(*options.ring_slots, rt.layout().layers.size())) {
            err << "note: " << *note << '\n';
            err.flush();
        }
    }

    out << fmt::format("Halvoren End-to-End Model Benchmark | {} ({})\n", rt.model_name(),
                       rt.layout().meta.architecture);
    const std::string strategy = placement_strategy_label(rt.strategy());
    out << fmt::format("  Startup    : {:.2f} ms | Strategy: {} | SIMD: {} ({}) | Mode: {} | GPU-Resident: {}\n",
                       startup_ms, strategy, simd_level_text(rt.engine().simd_level()), thread_count_text(rt.engine().threads()),
                       rt.all_layers_resident() ? "resident-warm" : "nvme-streaming", rt.status());
    out.flush();

    // This only tells the user. The prompt is passed on at full length, and the turn's kept count
    // shows how much of it was used.
    if (auto keep = prompt_keep_budget(rt.context_len(), options.gen_tokens); keep && options.prompt_tokens > *keep) {
        err << fmt::format("note: --prompt-tokens {} does not fit a context of {} with the room kept for new tokens; "
                           "each turn keeps its last {}\n",
                           options.prompt_tokens, rt.context_len(), *keep);
        err.flush();
    }
    // The same floor as in bench_cold_prompt, so the tokens appended below come from the range the
    // cold prompt uses.
    const uint64_t w = std::max<uint64_t>(rt.tokenizer().vocab_size(), 4);
    const std::vector<uint32_t> cold = bench_cold_prompt(options.prompt_tokens, rt.tokenizer().vocab_size());
    // The warm prompt only adds to the end. Changing an earlier token would shorten the prefix
    // that the second turn shares with the first.
    std::vector<uint32_t> warm = cold;
    warm.push_back(3);
    // Token 4 in general, but 3 when w is 4, where 4 would lie past the last id.
    warm.push_back(static_cast<uint32_t>(std::min<uint64_t>(w - 1, 4)));
    const GenerationOptions generation = bench_generation_options(options.gen_tokens);

    auto first = run_turn(rt, cold, generation, err);
    if (!first) return std::unexpected(std::move(first.error()));
    const GenerationResult& a = first->result;
    // The prefill rate counts the tokens kept minus those reused from the cache: 128 kept, none
    // reused and 0.5 s give 256 tok/s. At least one token is counted. The MoE figure is hits out
    // of all lookups.
    out << fmt::format(
        "  Turn 1 (Cold Batched Prefill) : prompt={} tok @ {:7.1f} tok/s (TTFT={:.2f} ms) | decode={} tok @ {:6.2f} "
        "tok/s | NVMe={:.2f} MiB | MoE hits={}/{}\n",
        first->kept, rate(std::max<uint64_t>(first->kept - first->reused, 1), a.prefill_time),
        a.prefill_time.as_secs_f64() * 1000.0, a.generated_tokens, rate(a.generated_tokens, a.decode_time),
        static_cast<double>(a.nvme_bytes_read) / kMiB, a.moe_cache_hits, a.moe_cache_hits + a.moe_cache_misses);
    out.flush();

    // Runs on the same runtime straight after the first turn, whose cached prompt it is meant to
    // find.
    auto second = run_turn(rt, warm, generation, err);
    if (!second) return std::unexpected(std::move(second.error()));
    const GenerationResult& b = second->result;
    // Shows the number of reused tokens and the prefill time in place of a prefill rate, since
    // only the tokens not found in the cache have to be computed.
    out << fmt::format(
        "  Turn 2 (Warm Prefix KV-Cache) : prompt={} tok (cached={} tok | {:.2f} ms) | decode={} tok @ {:6.2f} tok/s | "
        "NVMe={:.2f} MiB | MoE hits={}/{}\n",
        second->kept, second->reused, b.prefill_time.as_secs_f64() * 1000.0, b.generated_tokens,
        rate(b.generated_tokens, b.decode_time), static_cast<double>(b.nvme_bytes_read) / kMiB, b.moe_cache_hits,
        b.moe_cache_hits + b.moe_cache_misses);
    out.flush();

    // Applies only to the model written by this run; a path from the user is never removed. The
    // result is ignored, so a failed removal does not turn a finished benchmark into an error.
    if (synthetic_path) (void)remove_synthetic_model(*synthetic_path);
    return {};
}

}  // namespace halvoren
