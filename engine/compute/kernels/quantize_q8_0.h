// Quantisation of f32 values into Q8_0 blocks (f16 scale = largest magnitude / 127, then 32
// signed codes), as the KV cache stores rows in Q8 precision. Pure apart from writing `out`.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "engine/compute/kernels/compute_error.h"

namespace halvoren {

// x.size() must be a non-zero multiple of 32 (DimensionMismatch, row_byte_size context) and
// out.size() exactly x.size() / 32 * 34 (InvalidBufferSize "quantize_f32_to_q8_0"); on error
// nothing is written.
[[nodiscard]] std::expected<void, ComputeError> quantize_f32_to_q8_0(std::span<const float> x,
                                                                     std::span<uint8_t> out);

}  // namespace halvoren
