// An f32 activation quantised in blocks of 32 for the integer row kernels: one f32 scale
// per block (largest magnitude / 127, not rounded to half precision) and one signed code
// per value (value / scale rounded half away from zero, clamped to -127..127; 0 for a NaN
// value or a zero scale). `quants` always holds 32 codes per entry of `scales`.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "engine/compute/kernels/compute_error.h"

namespace halvoren {

struct QuantizedActivationQ8 {
    std::vector<float> scales;
    std::vector<int8_t> quants;

    // The length must be a non-zero multiple of 32, else DimensionMismatch
    // "QuantizedActivationQ8::from_f32_slice (must be multiple of 32)" (expected 32).
    [[nodiscard]] static std::expected<QuantizedActivationQ8, ComputeError> from_f32_slice(std::span<const float> x);
    // The same into an existing activation, reusing its storage (no allocation once it has
    // held as many values); the same error, leaving `into` unchanged.
    [[nodiscard]] static std::expected<void, ComputeError> quantize_into(std::span<const float> x,
                                                                         QuantizedActivationQ8& into);
};

}  // namespace halvoren
