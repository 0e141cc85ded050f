// Token sampler of one generation: repeat penalty, greedy shortcut, temperature, top-k,
// softmax, min-p and top-p, drawn with its own SplitMix64-seeded xorshift64* generator.
// Owned and used by the one thread that runs the generation; never shared, never reset.
// The scratch vectors keep their capacity, so steady-state `sample` allocates nothing.
#pragma once

#include "engine/runtime/decoding/generation_options.h"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace halvoren {

class Sampler {
public:
    explicit Sampler(const GenerationOptions& options);

    // Picks a token id; consumes at most one generator step. Empty logits give 0.
    [[nodiscard]] uint32_t sample(std::span<const float> logits, std::span<const uint32_t> history);

    // The probability of every token after all filters (zero for filtered-out tokens).
    // Consumes no generator step; allocates the returned vector.
    [[nodiscard]] std::vector<float> distribution(std::span<const float> logits,
                                                  std::span<const uint32_t> history);

    // Draws an index from non-negative weights (non-finite and non-positive ones ignored).
    // One generator step when the counted weights have a positive total, none otherwise.
    [[nodiscard]] uint32_t draw_weighted(std::span<const float> weights);

    // One generator step: a uniform value in [0, 1) with 24 bits of resolution.
    float next_uniform();

    [[nodiscard]] uint64_t rng_state() const { return rng_state_; }
    [[nodiscard]] uint64_t seed() const { return seed_; }

    // The generator state that a seed starts from (SplitMix64 output, never 0).
    [[nodiscard]] static uint64_t seed_state(uint64_t seed);

private:
    void prepare(std::span<const float> logits, std::span<const uint32_t> history);
    [[nodiscard]] bool greedy() const;
    [[nodiscard]] uint32_t greedy_index() const;

    std::vector<float> working_logits_;
    std::vector<std::pair<uint32_t, float>> candidates_;
    uint64_t top_k_;
    uint64_t repeat_window_;
    uint64_t seed_;
    float temperature_;
    float top_p_;
    float min_p_;
    float repeat_penalty_;
    uint64_t rng_state_;
};

}  // namespace halvoren
