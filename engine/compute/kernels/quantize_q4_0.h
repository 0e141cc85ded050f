// Q4_0 quantiser for synthetic weights: n values (a non-zero multiple of 32) into exactly
// n / 32 × 18 bytes of GGML Q4_0 blocks (f16 scale, 16 bytes of 4-bit values).
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "engine/compute/kernels/compute_error.h"

namespace halvoren {

[[nodiscard]] std::expected<void, ComputeError> quantize_f32_to_q4_0(std::span<const float> x,
                                                                     std::span<uint8_t> out);

}  // namespace halvoren
