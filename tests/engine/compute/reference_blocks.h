// The tests' own decoders of the GGML block formats they use, written from the published
// block layouts, so the reference transformer does not borrow the engine's dequantisation.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/core/ggml_type.h"

namespace halvoren::testing {

// Half-precision bits to float, subnormals, infinities and NaN included.
[[nodiscard]] float reference_half(uint16_t bits);
// F32, F16, Q4_0, Q8_0, Q4_K and Q6_K; aborts on any other type or a partial block.
[[nodiscard]] std::vector<float> reference_dequantize(std::span<const uint8_t> bytes, GgmlType type);

}  // namespace halvoren::testing
