/*
 * Times three phases in turn on one loaded runtime (a short prefill, a greedy decode and an
 * optional long prefill), then turns the timings into ratios and prints them. Counters are sampled
 * before and after the first prefill, so its I/O and compute figures are differences, not running
 * totals. The prefill leaves the logits that pick the first decoded token, and each forward pass
 * leaves those for the next. Ceilings are worked out after the last timed phase, and an input of
 * zero yields 0 or a dash. A failed load or pass returns 1 without a row.
 */
#include "bench/decode_large/model_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/decode_large/fma_peak.h"
#include "bench/decode_large/layer_products.h"
#include "engine/runtime/generation/generate_chat.h"
#include "engine/runtime/model/model_runtime.h"
#include "platform/process_stats.h"

namespace halvoren::bench {
namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double nanos_s(std::chrono::nanoseconds n) { return static_cast<double>(n.count()) * 1e-9; }

// Ties go to the lowest id, because max_element returns the first maximum, so equal logits still
// give a repeatable decode.
uint32_t argmax(std::span<const float> logits) {
    return static_cast<uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

// Token ids past the synthetic vocabulary's control and byte tokens, fixed per run.
std::vector<uint32_t> prompt_tokens(uint64_t n, uint64_t vocab, uint64_t seed) {
    std::vector<uint32_t> t(n);
    uint64_t s = seed;
    for (auto& v : t) {
        // The multiplication wraps modulo 2^64 by design. Its low bits repeat with short periods,
        // so the next line uses only the top 31.
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // vocab must be greater than 259, or the modulus is zero or wraps. With 32000 entries the
        // ids run from 259 to 31999.
        v = static_cast<uint32_t>(259 + (s >> 33) % (vocab - 259));
    }
    return t;
}

}  // namespace

// The heads must keep the order and widths of the row's printf; "cap tok/s", "of cap" and "under"
// all sit above the single cap_text string.
void print_model_run_heading() {
    std::printf(
        "  thr  load s  first ms (io ms, GB/s | compute ms) = steps (floor)  decode tok/s  step ms  read GB/s  of bound  "
        "cap tok/s  of cap  under    prompt tok/s  x decode  FMA Glanes/s  of FMA cap  peak GiB  mode\n");
}

int run_model_measurement(const ModelRunRequest& rq) {
    ModelLoadOptions options = default_model_load_options();
    options.compute_threads = rq.threads;
    // The prompts are generated ids and no output is turned into text, so no tokenizer is needed.
    options.warn_missing_tokenizer = false;
    const auto load_start = Clock::now();
    auto rt = load_model(rq.path, options);
    if (!rt) {
        std::fprintf(stderr, "decode_large: %s\n", rt.error().message().c_str());
        return 1;
    }
    const double load_s = since(load_start);
    auto fail = [](const RuntimeError& e) {
        std::fprintf(stderr, "decode_large: %s\n", e.message().c_str());
        return 1;
    };

    // The first token: the short prompt's pass, in which every resident layer is read.
    const std::vector<uint32_t> short_prompt = prompt_tokens(rq.short_prompt, rt->n_vocab(), 1);
    // Both snapshots lie outside the timed span, so reading the counters adds nothing to first_s.
    const PrefetchStats io0 = rt->prefetch_stats();
    const ComputeCounters c0 = rt->engine().counters();
    const auto first_start = Clock::now();
    if (auto f = prefill_prompt(*rt, short_prompt, 0); !f) return fail(f.error());
    const double first_s = since(first_start);
    const PrefetchStats io1 = rt->prefetch_stats();
    const ComputeCounters c1 = rt->engine().counters();
    // The row's GB/s divides the bytes by this I/O time, not by the wall time of the pass.
    const double read_s = nanos_s(io1.worker_io - io0.worker_io);
    const double read_bytes = static_cast<double>(io1.nvme_bytes_read - io0.nvme_bytes_read);
    const double first_compute_s = static_cast<double>(c1.compute_nanos - c0.compute_nanos) * 1e-9;

    // A prompt of 7 tokens fills positions 0 to 6, so the first decoded token goes in at 7.
    uint64_t pos = short_prompt.size();
    uint32_t tok = argmax(rt->logits());
    // Taken from the engine because rq.threads may be 0; both machine probes then use the count
    // the model ran with.
    const unsigned threads = static_cast<unsigned>(rt->engine().threads());
    const double read_gbps = rq.decode_tokens > 0 ? read_bandwidth(threads) : rq.read_gbps;
    const auto decode_start = Clock::now();
    for (uint64_t i = 0; i < rq.decode_tokens; ++i) {
        if (auto f = rt->forward_token(tok, pos++, true); !f) return fail(f.error());
        tok = argmax(rt->logits());
    }
    const double decode_s = since(decode_start);
    const double decode_tps = rq.decode_tokens / std::max(decode_s, 1e-9);

    double prompt_tps = 0;
    const double fma_glanes = fma_peak_glanes(threads);
    if (rq.long_prompt > 0) {
        // Empties the cache so the long prompt can start again at position 0; this happens before
        // its clock starts.
        rt->truncate_cache(0);
        const std::vector<uint32_t> long_prompt = prompt_tokens(rq.long_prompt, rt->n_vocab(), 2);
        const auto prompt_start = Clock::now();
        if (auto f = prefill_prompt(*rt, long_prompt, 0); !f) return fail(f.error());
        prompt_tps = rq.long_prompt / std::max(since(prompt_start), 1e-9);
    }
    // For example, 40 GB/s over 4e9 bytes a token bounds the decode at 10 tokens/s. The floor of 1
    // avoids dividing by zero when no weight size was given.
    const double bound_tps = read_gbps * 1e9 / static_cast<double>(std::max<uint64_t>(rq.weight_bytes_per_token, 1));
    const double step_ms = decode_s * 1e3 / static_cast<double>(std::max<uint64_t>(rq.decode_tokens, 1));
    // The prompt's ceiling when every FMA lane of the machine did a product or scale step.
    const double cap_tps = rq.fused_lanes_per_token > 0 ? fma_glanes * 1e9 / rq.fused_lanes_per_token : 0.0;
    // The first pass in steps can go no lower than its tokens' layer products at that ceiling.
    const double floor_steps =
        cap_tps > 0 && rq.decode_tokens > 0 ? rq.short_prompt / cap_tps * 1e3 / step_ms : 0.0;
    // The decode kernels' own ceiling: the FMA peak beside the decode, in FMAs of the kernels'
    // width, over one step's cost at the cap in the same FMAs.
    const unsigned width = fma_peak_width();
    // For example, 1600 Glanes/s at width 16 is 100e9 FMAs a second; at 10e9 FMAs a token the cap
    // is 10 tokens/s.
    const double decode_cap_tps = rq.decode_fma_slots_per_token > 0 && width > 0
                                      ? fma_glanes * 1e9 / width / rq.decode_fma_slots_per_token
                                      : 0.0;
    // The placeholder is 26 characters wide, the same as the formatted text below, so later
    // columns stay aligned.
    char cap_text[48] = "        -       -  -      ";
    if (decode_cap_tps > 0) {
        // The last field names the lower of the two ceilings, the one the decode would meet first.
        std::snprintf(cap_text, sizeof cap_text, "%9.2f   %5.2f  %-7s", decode_cap_tps, decode_tps / decode_cap_tps,
                      decode_cap_tps < bound_tps ? "compute" : "read");
    }
    std::printf("  %3u  %6.2f  %8.0f (%6.0f, %5.2f | %7.0f) = %4.2f (%4.2f)    %8.2f  %7.1f    %6.1f     %5.2f  %s      %8.2f    %6.2f       %7.1f       %5.2f    %6.2f   %s\n",
                threads, load_s, first_s * 1e3, read_s * 1e3, read_s > 0 ? read_bytes / read_s / 1e9 : 0.0,
                first_compute_s * 1e3, step_ms > 0 ? first_s * 1e3 / step_ms : 0.0, floor_steps, decode_tps, step_ms, read_gbps,
                decode_tps / std::max(bound_tps, 1e-9), cap_text, prompt_tps, decode_tps > 0 ? prompt_tps / decode_tps : 0.0, fma_glanes, cap_tps > 0 ? prompt_tps / cap_tps : 0.0,
                platform::peak_resident_bytes() / 1073741824.0, rt->all_layers_resident() ? "resident" : "streaming");
    std::fflush(stdout);
    return 0;
}

}  // namespace halvoren::bench
