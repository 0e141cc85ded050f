// PelModel: a hash-initialised embedding table with an identity projection and zero bias.
// Deterministic: the same dimension gives bit-identical weights and embeddings on every
// machine (32-bit float arithmetic, fixed summation orders, no fused multiply-add).
// Immutable after construction; safe to share between threads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace pelmora {

class PelModel {
public:
    // `vocab_size` must not be 0.
    PelModel(uint64_t dim, uint64_t vocab_size);

    // The L2-normalised mean of the rows (id mod vocab_size); dim zeros for no ids.
    [[nodiscard]] std::vector<float> embed(std::span<const uint32_t> ids) const;

    // Softmax of scores / temperature (1.0 when the temperature is not above 0.01 or NaN).
    [[nodiscard]] std::vector<float> softmax(std::span<const float> scores) const;

    [[nodiscard]] const std::vector<float>& embeddings() const { return embeddings_; }
    [[nodiscard]] const std::vector<float>& projection() const { return projection_; }
    [[nodiscard]] const std::vector<float>& bias() const { return bias_; }
    [[nodiscard]] uint64_t dim() const { return dim_; }
    [[nodiscard]] uint64_t vocab_size() const { return vocab_size_; }
    [[nodiscard]] float temperature() const { return temperature_; }
    void set_temperature(float t) { temperature_ = t; }

private:
    std::vector<float> embeddings_;
    std::vector<float> projection_;
    std::vector<float> bias_;
    uint64_t dim_;
    uint64_t vocab_size_;
    float temperature_ = 0.85f;
};

}  // namespace pelmora
