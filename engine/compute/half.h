// Half-precision (IEEE binary16) and bfloat16 conversions done in software, so every
// processor path gives the same bits. Pure functions, callable from any thread.
#pragma once

#include <cstdint>

namespace halvoren {

// Exact widening: subnormals normalised, infinities kept, NaNs quiet with their payload
// in the top mantissa bits (0x7FC00000 | m << 13).
[[nodiscard]] float f16_to_f32(uint16_t h);

// Round to nearest, ties to even; overflow gives infinity; a NaN keeps its sign and its top
// mantissa bits with the quiet bit set.
[[nodiscard]] uint16_t f32_to_f16(float f);

// The 16 stored bits become the upper half of the f32.
[[nodiscard]] float bf16_to_f32(uint16_t b);

}  // namespace halvoren
