/*
 * Computes text vectors and candidate shares from weights that depend only on array position. The
 * constructor fills the arrays once; embed averages table rows, projects the mean and scales it to
 * length 1, while softmax works on scores alone and is the only step that uses the temperature.
 */
#include "pelmora/pel/pel_model.h"

#include <cmath>
#include <limits>

namespace pelmora {

PelModel::PelModel(uint64_t dim, uint64_t vocab_size) : dim_(dim), vocab_size_(vocab_size == 0 ? 1 : vocab_size) {
    const uint64_t count = vocab_size_ * dim_;
    embeddings_.resize(count);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t h = i * 0x9E3779B97F4A7C15ull + 0xBF58476D1CE4E5B9ull;  // wraps mod 2^64
        auto u = static_cast<uint32_t>(h >> 32);
        float f = static_cast<float>(u);
        // Scales the 32-bit value to 0..1, then to about -0.1..0.1; u = 2^31 gives 0.
        embeddings_[i] = ((f * 0x1p-32f) + (-0.5f)) * 0.2f;
    }
    projection_.assign(dim_ * dim_, 0.0f);
    for (uint64_t r = 0; r < dim_; ++r) projection_[r * dim_ + r] = 1.0f;
    bias_.assign(dim_, 0.0f);
}

std::vector<float> PelModel::embed(std::span<const uint32_t> ids) const {
    if (ids.empty()) return std::vector<float>(dim_, 0.0f);
    std::vector<float> x(dim_, 0.0f);
    for (uint32_t id : ids) {
        const float* row = embeddings_.data() + (id % vocab_size_) * dim_;
        for (uint64_t c = 0; c < dim_; ++c) x[c] += row[c];
    }
    const float n_ids = static_cast<float>(ids.size());
    for (float& v : x) v /= n_ids;

    std::vector<float> y(dim_);
    for (uint64_t r = 0; r < dim_; ++r) {
        float acc = 0.0f;
        const float* prow = projection_.data() + r * dim_;
        for (uint64_t c = 0; c < dim_; ++c) acc += x[c] * prow[c];
        y[r] = bias_[r] + acc;
    }
    float sq = 0.0f;
    for (float v : y) sq += v * v;
    float norm = std::sqrt(sq);
    // A near-zero vector is left as it is, which avoids dividing by zero.
    if (norm > 1e-12f) {
        for (float& v : y) v /= norm;
    }
    return y;
}

std::vector<float> PelModel::softmax(std::span<const float> scores) const {
    std::vector<float> e(scores.size());
    if (scores.empty()) return e;
    float tau = temperature_;
    if (!(tau > 0.01f)) tau = 1.0f;
    float m = -std::numeric_limits<float>::infinity();
    for (float s : scores) m = std::max(m, s / tau);
    float sum = 0.0f;
    for (size_t i = 0; i < scores.size(); ++i) {
        // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow for large
        // finite scores.
        e[i] = std::exp(scores[i] / tau - m);
        sum += e[i];
    }
    if (sum > 0.0f) {
        for (float& v : e) v /= sum;
    }
    return e;
}

}  // namespace pelmora
