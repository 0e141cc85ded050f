/*
 * Packs each 32 floats into an 18-byte Q4_0 block, a half-precision scale and then two 4-bit codes
 * per byte, after checking both sizes so that an error writes nothing.
 */
#include "engine/compute/kernels/quantize_q4_0.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/compute/kernels/dequantize.h"
#include "engine/compute/kernels/half.h"

namespace halvoren {

std::expected<void, ComputeError> quantize_f32_to_q4_0(std::span<const float> x, std::span<uint8_t> out) {
    const size_t n = x.size();
    if (n == 0 || n % 32 != 0) return std::unexpected(ComputeError::dimension_mismatch(kRowByteSizeContext, 32, n));
    const size_t expected = n / 32 * 18;
    if (out.size() != expected) {
        return std::unexpected(ComputeError::invalid_buffer_size("quantize_f32_to_q4_0", expected, out.size()));
    }
    for (size_t b = 0; b < n / 32; ++b) {
        const float* v = x.data() + 32 * b;
        uint8_t* block = out.data() + 18 * b;
        float max_abs = 0.0f;
        float m = 0.0f;
        for (size_t i = 0; i < 32; ++i) {
            if (std::fabs(v[i]) > max_abs) {  // the first of equal magnitudes wins
                max_abs = std::fabs(v[i]);
                m = v[i];
            }
        }
        // The signed extreme lands on code 0: m = 4 gives d = -0.5 and inv = -2, so 4 becomes
        // floor(0.5) = 0, while -4 becomes floor(16.5) = 16 and is clamped to 15.
        const float d = m / -8.0f;
        // An all-zero block takes inv = 0, so every code is floor(8.5) = 8, the code for zero.
        const float inv = d != 0.0f ? 1.0f / d : 0.0f;
        const uint16_t dh = f32_to_f16(d);
        std::memcpy(block, &dh, 2);
        for (size_t j = 0; j < 16; ++j) {
            const auto q = [&](float value) {
                const float f = std::floor(value * inv + 8.5f);
                return static_cast<uint8_t>(std::clamp(f, 0.0f, 15.0f));
            };
            // Value j goes to the low nibble and value j + 16 to the high one.
            block[2 + j] = static_cast<uint8_t>(q(v[j]) | (q(v[j + 16]) << 4));
        }
    }
    return {};
}

}  // namespace halvoren
