/*
 * Picks the next token from a model's logits. prepare copies them into a working buffer and
 * applies the repeat penalty; then the greedy path takes the largest, or the rest are scaled by
 * temperature, cut to top_k, normalised and trimmed by min_p and top_p. sample draws a token from
 * what is left, while distribution returns the probabilities and draw_weighted can draw from
 * weights a caller supplies. Both draws advance one generator state, so results depend on the
 * order of calls. The buffers are reused between calls, so one sampler must not serve two threads
 * at once.
 */
#include "engine/runtime/decoding/sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace halvoren {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Keeps the shortest prefix of probabilities whose running sum reaches `top_p`; all of them
// when it never does.
size_t top_p_keep(const std::vector<std::pair<uint32_t, float>>& c, size_t kept, float top_p) {
    float running = 0.0f;
    for (size_t i = 0; i < kept; ++i) {
        running += c[i].second;
        if (running >= top_p) return i + 1;
    }
    return kept;
}

size_t min_p_keep(const std::vector<std::pair<uint32_t, float>>& c, size_t kept, float min_p) {
    // Relies on descending order: the first entry is the largest, and the first one under the
    // threshold ends the prefix. With min_p 0.05 and a best of 0.6, entries below 0.03 go.
    const float threshold = min_p * c[0].second;
    for (size_t i = 0; i < kept; ++i) {
        if (c[i].second < threshold) return std::max<size_t>(i, 1);
    }
    return kept;
}

// Softmax in candidate order; false when the sum is degenerate (the caller falls back to the
// first candidate).
bool softmax(std::vector<std::pair<uint32_t, float>>& c) {
    // Subtracting the largest value makes the biggest exponential 1, so large logits do not
    // overflow.
    const float m = c[0].second;
    float sum = 0.0f;
    for (auto& entry : c) {
        entry.second = std::exp(entry.second - m);
        sum += entry.second;
    }
    if (!(sum > 0.0f) || !std::isfinite(sum)) return false;
    const float inv = 1.0f / sum;
    for (auto& entry : c) entry.second *= inv;
    return true;
}

}  // namespace

// Mixes the seed with the SplitMix64 steps, so neighbouring seeds start from very different
// states.
uint64_t Sampler::seed_state(uint64_t seed) {
    uint64_t z = seed + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z = z ^ (z >> 31);
    // xorshift would stay at 0 forever.
    return z == 0 ? 0xA5A55A5A12345678ULL : z;
}

Sampler::Sampler(const GenerationOptions& options)
    : top_k_(options.top_k),
      repeat_window_(options.repeat_window),
      seed_(options.seed),
      temperature_(options.temperature),
      top_p_(options.top_p),
      min_p_(options.min_p),
      repeat_penalty_(options.repeat_penalty),
      rng_state_(seed_state(options.seed)) {}

// An xorshift64* step. The top 24 bits fit a float exactly, and scaling by 2^-24 gives a value
// from 0 up to but not including 1.
float Sampler::next_uniform() {
    uint64_t s = rng_state_;
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    rng_state_ = s;
    const uint64_t r = (s * 0x2545F4914F6CDD1DULL) >> 40;
    return static_cast<float>(r) * 5.9604645e-8f;
}

bool Sampler::greedy() const { return temperature_ <= 0.0f || top_k_ == 1; }

// Reads the buffer prepare filled and needs it non-empty. Ties go to the lowest index, and index 0
// is returned when every entry is negative infinity.
uint32_t Sampler::greedy_index() const {
    uint32_t best = 0;
    float best_value = working_logits_[0];
    for (size_t i = 1; i < working_logits_.size(); ++i) {
        if (working_logits_[i] > best_value) {
            best_value = working_logits_[i];
            best = static_cast<uint32_t>(i);
        }
    }
    return best;
}

void Sampler::prepare(std::span<const float> logits, std::span<const uint32_t> history) {
    working_logits_.assign(logits.begin(), logits.end());
    for (float& v : working_logits_) {
        // NaN and both infinities become negative infinity, so they lose greedy comparisons and
        // are left out of the candidates.
        if (!std::isfinite(v)) v = kNegInf;
    }
    if (std::fabs(repeat_penalty_ - 1.0f) > 1e-6f && repeat_window_ > 0 && !history.empty()) {
        const size_t window = static_cast<size_t>(std::min<uint64_t>(repeat_window_, history.size()));
        // An id is penalised once per occurrence in the window: with a penalty of 1.1, a logit of
        // 2.42 seen twice falls to 2.0.
        for (uint32_t id : history.subspan(history.size() - window)) {
            if (id >= working_logits_.size()) continue;
            float& v = working_logits_[id];
            if (!std::isfinite(v)) continue;
            // Dividing a negative logit would raise it, so it is multiplied: with 1.1, 2.2 becomes
            // 2.0 and -1.0 becomes -1.1.
            v = v > 0.0f ? v / repeat_penalty_ : v * repeat_penalty_;
        }
    }
}

uint32_t Sampler::sample(std::span<const float> logits, std::span<const uint32_t> history) {
    if (logits.empty()) return 0;
    prepare(logits, history);
    // Returns before any random number is drawn, so greedy calls leave the generator state alone.
    if (greedy()) return greedy_index();

    candidates_.clear();
    const float inv_temp = 1.0f / std::max(temperature_, 1e-5f);
    for (size_t i = 0; i < working_logits_.size(); ++i) {
        const float v = working_logits_[i];
        if (std::isfinite(v)) candidates_.emplace_back(static_cast<uint32_t>(i), v * inv_temp);
    }
    if (candidates_.empty()) return 0;

    auto by_value_desc = [](const auto& a, const auto& b) { return a.second > b.second; };
    if (top_k_ > 0 && top_k_ < candidates_.size()) {
        const auto k = static_cast<std::ptrdiff_t>(top_k_);
        // Moves the k largest to the front in no particular order, so only those k need the full
        // sort below.
        std::nth_element(candidates_.begin(), candidates_.begin() + (k - 1), candidates_.end(), by_value_desc);
        candidates_.resize(static_cast<size_t>(top_k_));
    }
    // Values are finite here, so the comparator is a strict weak order.
    std::sort(candidates_.begin(), candidates_.end(), by_value_desc);

    if (!softmax(candidates_)) return candidates_[0].first;

    // Both cuts keep a prefix of the sorted list and at least one entry. top_p counts
    // probabilities not rescaled after min_p.
    size_t kept = candidates_.size();
    if (min_p_ > 0.0f) kept = min_p_keep(candidates_, kept, min_p_);
    if (top_p_ > 0.0f && top_p_ < 1.0f) kept = top_p_keep(candidates_, kept, top_p_);

    float total = 0.0f;
    for (size_t i = 0; i < kept; ++i) total += candidates_[i].second;
    // Scaling the draw by the kept mass replaces renormalising. With 0.5 and 0.3 kept, a draw of
    // 0.75 gives a target of 0.6 and picks the second.
    const float target = total * next_uniform();
    float running = 0.0f;
    for (size_t i = 0; i < kept; ++i) {
        running += candidates_[i].second;
        if (running >= target) return candidates_[i].first;
    }
    return candidates_[kept - 1].first;
}

// Draws nothing, so the generator state stays put. The result has one entry per logit, with zeros
// for tokens that were cut.
std::vector<float> Sampler::distribution(std::span<const float> logits, std::span<const uint32_t> history) {
    if (logits.empty()) return {};
    prepare(logits, history);
    std::vector<float> out(logits.size(), 0.0f);
    if (greedy()) {
        out[greedy_index()] = 1.0f;
        return out;
    }

    candidates_.clear();
    const float inv_temp = 1.0f / std::max(temperature_, 1e-6f);
    for (size_t i = 0; i < working_logits_.size(); ++i) {
        const float v = working_logits_[i];
        if (std::isfinite(v)) candidates_.emplace_back(static_cast<uint32_t>(i), v * inv_temp);
    }
    if (candidates_.empty()) {
        out[0] = 1.0f;
        return out;
    }
    if (candidates_.size() > 1) {
        std::sort(candidates_.begin(), candidates_.end(), [](const auto& a, const auto& b) {
            if (a.second != b.second) return a.second > b.second;
            // Equal values are ordered by token id, so which of them survive the cuts does not
            // depend on the sort.
            return a.first < b.first;
        });
    }
    if (top_k_ > 0 && top_k_ < candidates_.size()) candidates_.resize(static_cast<size_t>(top_k_));

    if (!softmax(candidates_)) {
        out[candidates_[0].first] = 1.0f;
        return out;
    }
    size_t kept = candidates_.size();
    if (min_p_ > 0.0f && min_p_ < 1.0f) kept = min_p_keep(candidates_, kept, min_p_);
    if (top_p_ > 0.0f && top_p_ < 1.0f) kept = top_p_keep(candidates_, kept, top_p_);

    float s = 0.0f;
    for (size_t i = 0; i < kept; ++i) s += candidates_[i].second;
    if (s > 0.0f) {
        const float inv = 1.0f / s;
        for (size_t i = 0; i < kept; ++i) out[candidates_[i].first] = inv * candidates_[i].second;
    } else {
        out[candidates_[0].first] = 1.0f;
    }
    return out;
}

// The weights need not sum to 1. For 0, 1 and 3 a draw of 0.5 gives a target of 2 and picks index
// 2.
uint32_t Sampler::draw_weighted(std::span<const float> weights) {
    if (weights.empty()) return 0;
    auto counted = [](float w) { return w > 0.0f && std::isfinite(w); };
    float total = 0.0f;
    for (float w : weights) {
        if (counted(w)) total += w;
    }
    if (!(total > 0.0f)) return 0;
    const float target = total * next_uniform();
    float running = 0.0f;
    uint32_t last = 0;
    for (size_t i = 0; i < weights.size(); ++i) {
        // Without this skip a target of 0 could select an index of zero weight.
        if (!counted(weights[i])) continue;
        running += weights[i];
        last = static_cast<uint32_t>(i);
        if (running >= target) return last;
    }
    return last;
}

}  // namespace halvoren
