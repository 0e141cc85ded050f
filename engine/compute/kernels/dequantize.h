// Row sizing and conversion to f32 for the 22 element types the engine can address
// (the dequantisable set): F32, F16, BF16, F64, I8, I16, I32 and the block types
// Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q8_1, Q2_K..Q8_K, IQ4_NL, IQ4_XS, MXFP4.
// Pure functions: any thread, no allocation, baseline x86-64 only.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "engine/compute/kernels/compute_error.h"
#include "engine/core/ggml_type.h"

namespace halvoren {

inline constexpr std::string_view kRowByteSizeContext = "row_byte_size (must be non-zero multiple of block_size)";

[[nodiscard]] bool is_dequantisable(GgmlType type);

// Bytes of a row of n elements. Errors, in this order: UnsupportedQuantType for a type
// outside the set; DimensionMismatch (expected the block size, actual n) when n is 0 or not
// a whole number of blocks.
[[nodiscard]] std::expected<uint64_t, ComputeError> row_byte_size(GgmlType type, uint64_t n);

// Converts one row; n = out.size(). The row must hold exactly row_byte_size(type, n) bytes,
// else InvalidBufferSize "dequantize_row". On any error `out` is left untouched.
// `out` must not overlap `bytes`.
[[nodiscard]] std::expected<void, ComputeError> dequantize_row(std::span<const uint8_t> bytes, GgmlType type,
                                                               std::span<float> out);

}  // namespace halvoren
