// Speculative decoding: after the prompt is prefilled, a draft model proposes up to k tokens
// one by one, the main model scores them all in one batched pass, and proposals are
// accepted from the front; the main model then adds one token of its own (a replacement for
// the first rejected proposal, or a bonus token after all were accepted). Every emitted
// token goes through emit_token, so stop tokens, stop strings, max_tokens and the sink
// behave exactly as in the plain loop.
//
// Greedy requests (temperature ≤ 0 or top_k 1) accept a proposal only when the main model
// picks the same token, so the output equals plain greedy decoding token for token.
// Sampled requests accept d when p_d ≥ q_d·u (32-bit floats; NaN rejects), where u comes
// from the main sampler; a proposal with q_d ≤ 0 is accepted only when p_d > 0. A rejected
// proposal is replaced by a draw from max(0, p − q), or by a plain sample from the main
// row when that residual sums to 1e-9 or less.
//
// The draft sampler starts from SplitMix64 of (seed XOR 0x9E3779B97F4A7C15), not from the
// main sampler's state: with equal states the first proposal would reuse the uniform that
// drew the first token and each acceptance draw would be the next proposal's, and sampled
// output would no longer follow the main model's distribution.
//
// Round invariants: history has pos + 1 entries, the last being `last` (not yet forwarded
// on the main model); the main cache holds exactly history[0, pos); the draft's cached
// tokens are a prefix of history (they may lag; the next round's sync forwards the gap).
// After every round rejected proposals are cut from both caches. On a forward error the
// call returns it; the caches stay as the failed pass left them (consistent) and the draft
// stays in its slot: it is only ever borrowed.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "engine/runtime/decoding/decode_loop.h"
#include "engine/runtime/decoding/emit_token.h"
#include "engine/runtime/decoding/prompt_budget.h"
#include "engine/runtime/decoding/sampler.h"
#include "engine/runtime/error/runtime_error.h"

namespace halvoren {

inline constexpr uint64_t kDraftSyncChunkTokens = 64;
inline constexpr uint64_t kDraftSeedMix = 0x9E3779B97F4A7C15ULL;

// What the speculative road needs of a model beyond the plain loop. ModelRuntime is the
// real one; tests drive scripted ones.
template <typename M>
concept SpeculativeModel =
    DecodeModel<M> && requires(M& m, const M& cm, std::span<const uint32_t> tokens, uint64_t position) {
        { m.forward_tokens(tokens, position, true) } -> std::same_as<std::expected<void, RuntimeError>>;
        { m.forward_all_logits(tokens, position) } -> std::same_as<std::expected<std::vector<std::vector<float>>, RuntimeError>>;
        { cm.cached_tokens() } -> std::convertible_to<const std::vector<uint32_t>&>;
        { m.truncate_cache(position) };
        { cm.n_vocab() } -> std::convertible_to<uint64_t>;
        { cm.draft_tokens() } -> std::convertible_to<uint64_t>;
        { m.draft() } -> std::same_as<M*>;
    };

// How the draft sampler's generator starts. SharedState exists only so a test can show
// why it must not be used.
enum class DraftSeeding : uint8_t { Independent, SharedState };

// The draft may speculate for this request: JSON mode off, same vocabulary size, a context
// at least as long as the main one.
template <SpeculativeModel M>
[[nodiscard]] M* speculative_draft(M& main, const GenerationOptions& options) {
    M* draft = main.draft();
    if (options.json_mode || draft == nullptr) return nullptr;
    if (draft->n_vocab() != main.n_vocab() || draft->context_len() < main.context_len()) return nullptr;
    return draft;
}

namespace speculative_detail {

// Brings the draft's cache in line with `history`: keeps the reusable prefix and forwards
// the rest in runs of 64, logits only on the last run, so the draft's logits follow the
// last history token.
template <SpeculativeModel M>
[[nodiscard]] std::expected<void, RuntimeError> sync_draft(M& draft, std::span<const uint32_t> history) {
    const uint64_t reuse = reusable_prefix(draft.cached_tokens(), history);
    draft.truncate_cache(reuse);
    for (uint64_t offset = reuse; offset < history.size(); offset += kDraftSyncChunkTokens) {
        const uint64_t count = std::min<uint64_t>(kDraftSyncChunkTokens, history.size() - offset);
        const bool last = offset + count == history.size();
        if (auto f = draft.forward_tokens(history.subspan(offset, count), offset, last); !f) return f;
    }
    return {};
}

[[nodiscard]] inline uint64_t room_after(uint64_t limit, uint64_t position) {
    return limit > position + 1 ? limit - (position + 1) : 0;
}

}  // namespace speculative_detail

struct SpeculativeCounters {
    uint64_t rounds = 0;
    uint64_t drafted = 0;
    uint64_t accepted = 0;
};

template <SpeculativeModel M, TokenSink Sink>
[[nodiscard]] std::expected<GenerationResult, RuntimeError> speculative_decode(
    M& main, M& draft, DecodeStart start, const GenerationOptions& options, Sink& sink,
    DraftSeeding seeding = DraftSeeding::Independent) {
    using speculative_detail::room_after;
    const auto decode_start = MonotonicClock::now();
    Sampler main_sampler(options);
    GenerationOptions draft_options = options;
    if (seeding == DraftSeeding::Independent) draft_options.seed = options.seed ^ kDraftSeedMix;
    Sampler draft_sampler(draft_options);
    const bool greedy = options.temperature <= 0.0f || options.top_k == 1;  // NaN is not greedy
    const Tokenizer& tokenizer = main.tokenizer();
    const uint64_t ctx = main.context_len();
    const uint64_t draft_ctx = draft.context_len();
    const uint64_t per_round = std::clamp<uint64_t>(main.draft_tokens(), 1, 16);

    Utf8Carry carry;
    EmitProgress progress;
    progress.history = std::move(start.history);
    SpeculativeCounters counters;
    const uint64_t n = start.start_position;
    uint64_t pos = n;

    auto emit = [&](uint32_t token) { return emit_token(options, token, tokenizer, carry, progress, sink); };

    auto run = [&]() -> std::expected<FinishReason, RuntimeError> {
        if (options.max_tokens == 0) return FinishReason::MaxTokens;
        if (n >= ctx) return FinishReason::ContextFull;
        uint32_t last = main_sampler.sample(main.logits(), progress.history);
        if (auto f = emit(last)) return *f;

        std::vector<uint32_t> proposals;
        std::vector<uint32_t> draft_history;
        std::vector<std::vector<float>> q;
        std::vector<uint32_t> batch;
        std::vector<float> residual;
        for (;;) {
            if (progress.generated >= options.max_tokens) return FinishReason::MaxTokens;
            if (pos >= ctx) return FinishReason::ContextFull;
            const uint64_t k = std::min({options.max_tokens - progress.generated, per_round, room_after(ctx, pos),
                                         room_after(draft_ctx, pos)});
            if (k == 0) {
                // The last free position of the context: one plain step.
                if (auto f = main.forward_token(last, pos, true); !f) return std::unexpected(std::move(f.error()));
                last = main_sampler.sample(main.logits(), progress.history);
                ++pos;
                if (auto f = emit(last)) return *f;
                continue;
            }

            if (auto s = speculative_detail::sync_draft(draft, progress.history); !s) {
                return std::unexpected(std::move(s.error()));
            }
            proposals.clear();
            q.clear();
            draft_history = progress.history;
            for (uint64_t i = 0; i < k; ++i) {
                uint32_t d = 0;
                if (greedy) {
                    d = draft_sampler.sample(draft.logits(), draft_history);
                } else {
                    q.push_back(draft_sampler.distribution(draft.logits(), draft_history));
                    d = draft_sampler.draw_weighted(q.back());
                }
                proposals.push_back(d);
                draft_history.push_back(d);
                if (tokenizer.is_stop_token(d)) break;
                // The last proposal is forwarded by the next round's sync when it is kept.
                if (i + 1 < k) {
                    if (auto f = draft.forward_token(d, pos + 1 + i, true); !f) {
                        return std::unexpected(std::move(f.error()));
                    }
                }
            }

            batch.assign(1, last);
            batch.insert(batch.end(), proposals.begin(), proposals.end());
            ++counters.rounds;
            counters.drafted += proposals.size();
            auto rows = main.forward_all_logits(batch, pos);
            if (!rows) return std::unexpected(std::move(rows.error()));

            uint64_t kept = 0;
            std::optional<uint32_t> extra;
            std::optional<FinishReason> ended;
            for (size_t j = 0; j < proposals.size(); ++j) {
                const uint32_t d = proposals[j];
                const std::span<const float> row = (*rows)[j];
                bool accept = false;
                if (greedy) {
                    const uint32_t c = main_sampler.sample(row, progress.history);
                    accept = c == d;
                    if (!accept) extra = c;
                } else {
                    const std::vector<float> p = main_sampler.distribution(row, progress.history);
                    const std::vector<float>& qj = q[j];
                    const float pd = d < p.size() ? p[d] : 0.0f;
                    const float qd = d < qj.size() ? qj[d] : 0.0f;
                    if (qd > 0.0f) {
                        const float u = main_sampler.next_uniform();
                        accept = pd >= qd * u;  // false for NaN
                    } else {
                        accept = pd > 0.0f;
                    }
                    if (!accept) {
                        residual.assign(p.size(), 0.0f);
                        double sum = 0.0;
                        for (size_t x = 0; x < std::min(p.size(), qj.size()); ++x) {
                            residual[x] = std::max(0.0f, p[x] - qj[x]);
                            if (residual[x] > 0.0f) sum += residual[x];  // NaN never counts
                        }
                        extra = sum > 1e-9 ? main_sampler.draw_weighted(residual)
                                           : main_sampler.sample(row, progress.history);
                    }
                }
                if (!accept) break;
                ++kept;
                ++counters.accepted;
                if (auto f = emit(d)) {
                    ended = *f;
                    break;
                }
            }
            if (!ended && kept == proposals.size()) {
                extra = main_sampler.sample((*rows)[proposals.size()], progress.history);
            }

            const uint64_t next = pos + 1 + kept;
            main.truncate_cache(next);
            draft.truncate_cache(next);
            pos = next;
            if (ended) return *ended;
            if (extra) {
                last = *extra;
                if (auto f = emit(last)) return *f;
            }
        }
    };

    auto finished = run();
    if (!finished) return std::unexpected(std::move(finished.error()));
    finish_emission(*finished, carry, progress, sink);

    const auto end = MonotonicClock::now();
    const GenerationCounters after = main.generation_counters();
    GenerationResult result;
    result.text = std::move(progress.text);
    if (progress.matched_stop) result.stop_sequence = options.stop[*progress.matched_stop];
    result.prefill_time = start.prefill_time;
    result.decode_time = duration_between(decode_start, end);
    result.total_time = duration_between(start.generation_start, end);
    result.prompt_tokens = n;
    result.prefix_cache_tokens = start.reused_prefix;
    result.generated_tokens = progress.generated;
    result.nvme_bytes_read = saturating_delta(after.bytes_read, start.before.bytes_read);
    result.moe_cache_hits = saturating_delta(after.moe_hits, start.before.moe_hits);
    result.moe_cache_misses = saturating_delta(after.moe_misses, start.before.moe_misses);
    result.speculative_rounds = counters.rounds;
    result.drafted_tokens = counters.drafted;
    result.accepted_tokens = counters.accepted;
    result.finish_reason = *finished;
    result.tokens = std::move(progress.history);
    return result;
}

// The decoding after prefill: speculative when the model's draft may speculate for this
// request, else the plain loop.
template <SpeculativeModel M, TokenSink Sink>
[[nodiscard]] std::expected<GenerationResult, RuntimeError> decode_after_prefill(M& main, DecodeStart start,
                                                                                 const GenerationOptions& options,
                                                                                 Sink& sink) {
    if (M* draft = speculative_draft(main, options)) {
        return speculative_decode(main, *draft, std::move(start), options, sink);
    }
    return decode_loop(main, std::move(start), options, sink);
}

}  // namespace halvoren
