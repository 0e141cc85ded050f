/*
 * Quantises an activation block by block into parallel scale and code vectors, with a fresh-object
 * form built on the one that refills an existing object.
 */
#include "engine/compute/kernels/quantized_activation_q8.h"

#include <cmath>

namespace halvoren {

std::expected<void, ComputeError> QuantizedActivationQ8::quantize_into(std::span<const float> x,
                                                                      QuantizedActivationQ8& act) {
    // The length is tested before anything is cleared, which is what keeps act intact on an error.
    if (x.empty() || x.size() % 32 != 0)
        return std::unexpected(ComputeError::dimension_mismatch(
            "QuantizedActivationQ8::from_f32_slice (must be multiple of 32)", 32, x.size()));
    act.scales.clear();
    act.quants.clear();
    act.scales.reserve(x.size() / 32);
    act.quants.reserve(x.size());
    // b counts values, not blocks: 64 inputs give b = 0 and 32, hence two scales and 64 codes.
    for (size_t b = 0; b < x.size(); b += 32) {
        float amax = 0.0f;
        for (size_t j = 0; j < 32; ++j)
            if (std::fabs(x[b + j]) > amax) amax = std::fabs(x[b + j]);
        const float scale = amax / 127.0f;
        const float inverse = scale != 0.0f ? 1.0f / scale : 0.0f;
        act.scales.push_back(scale);
        for (size_t j = 0; j < 32; ++j) {
            const float v = x[b + j] * inverse;
            // NaN is replaced before the clamps, since it would pass both comparisons and make the
            // int8_t cast undefined.
            float r = std::isnan(v) ? 0.0f : std::round(v);
            if (r > 127.0f) r = 127.0f;
            if (r < -127.0f) r = -127.0f;
            act.quants.push_back(static_cast<int8_t>(r));
        }
    }
    return {};
}

std::expected<QuantizedActivationQ8, ComputeError> QuantizedActivationQ8::from_f32_slice(std::span<const float> x) {
    QuantizedActivationQ8 act;
    if (auto r = quantize_into(x, act); !r) return std::unexpected(r.error());
    return act;
}

}  // namespace halvoren
