/*
 * Packs each 32 floats into a 34-byte Q8_0 block, a half-precision scale followed by one signed
 * byte per value, with both sizes checked before the first write.
 */
#include "engine/compute/kernels/quantize_q8_0.h"

#include <cmath>
#include <cstring>

#include "engine/compute/kernels/dequantize.h"
#include "engine/compute/kernels/half.h"

namespace halvoren {

namespace {

// Round half away from zero, clamp to -127..127 (never -128); NaN gives 0.
int8_t q8_code(float v) {
    // This must come first: a NaN fails both range tests below and would reach the integer cast,
    // which is undefined for it.
    if (std::isnan(v)) return 0;
    const float r = std::round(v);
    if (r > 127.0f) return 127;
    if (r < -127.0f) return -127;
    return static_cast<int8_t>(r);
}

}  // namespace

std::expected<void, ComputeError> quantize_f32_to_q8_0(std::span<const float> x, std::span<uint8_t> out) {
    const size_t n = x.size();
    if (n == 0 || n % 32 != 0) return std::unexpected(ComputeError::dimension_mismatch(kRowByteSizeContext, 32, n));
    const size_t expected = n / 32 * 34;
    if (out.size() != expected)
        return std::unexpected(ComputeError::invalid_buffer_size("quantize_f32_to_q8_0", expected, out.size()));

    for (size_t b = 0; b < n / 32; ++b) {
        const float* v = x.data() + 32 * b;
        uint8_t* blk = out.data() + 34 * b;
        float amax = 0.0f;
        for (int j = 0; j < 32; ++j)
            if (std::fabs(v[j]) > amax) amax = std::fabs(v[j]);  // a NaN never wins
        // With amax = 254, d is 2 and id is 0.5, so -3 scales to -1.5 and is stored as -2.
        const float d = amax / 127.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        // Only the stored scale is rounded to half precision; the codes come from the f32 value.
        const uint16_t h = f32_to_f16(d);
        std::memcpy(blk, &h, 2);
        for (int j = 0; j < 32; ++j) blk[2 + j] = static_cast<uint8_t>(q8_code(v[j] * id));
    }
    return {};
}

}  // namespace halvoren
