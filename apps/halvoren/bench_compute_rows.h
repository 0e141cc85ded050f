// The synthetic weights of bench-compute: one row per element type built from fixed
// formulas, so every run multiplies the same bytes. Block layouts are the published GGML
// ones; 16- and 32-bit fields are little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "engine/compute/kernels/compute_error.h"
#include "engine/core/ggml_type.h"

namespace halvoren {

// In the order the benchmark measures them.
inline constexpr std::array<GgmlType, 10> kBenchComputeTypes = {
    GgmlType::Q4_0, GgmlType::Q8_0, GgmlType::Q2_K,   GgmlType::Q3_K,  GgmlType::Q4_K,
    GgmlType::Q6_K, GgmlType::Q8_K, GgmlType::IQ4_NL, GgmlType::MXFP4, GgmlType::F32,
};

// x[i] = sin(0.013 i) and w[i] = cos(0.017 i) in single precision, i as a float.
[[nodiscard]] std::vector<float> bench_input_vector(uint64_t cols);
[[nodiscard]] std::vector<float> bench_weight_source(uint64_t cols);

// One row of `type` over w.size() columns (a multiple of 256): F32 is w itself, Q4_0 and Q8_0
// are w quantised, the other types fixed byte images per block.
[[nodiscard]] std::expected<std::vector<uint8_t>, ComputeError> bench_weight_row(GgmlType type,
                                                                                 std::span<const float> w);

// The row repeated `rows` times. The caller has checked that the size fits.
[[nodiscard]] std::vector<uint8_t> repeat_row(std::span<const uint8_t> row, uint64_t rows);

}  // namespace halvoren
