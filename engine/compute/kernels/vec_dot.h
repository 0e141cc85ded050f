// Dot products of one stored weight row with an f32 activation, choosing the AVX2 kernels
// or the scalar paths from the process's kernel table. Pure: no allocation, no lock; any
// thread. Unsupported type ids give 0.0 (callers that must reject them check first).
#pragma once

#include <cstdint>
#include <span>

#include "engine/compute/kernels/kernel_table.h"
#include "engine/compute/kernels/quantized_activation_q8.h"
#include "engine/core/ggml_type.h"

namespace halvoren {

// Uses min(row elements, x.size()) elements or whole blocks. F16 and BF16 rows must hold
// at least 2 * x.size() bytes; a shorter one stops the program (a caller bug).
[[nodiscard]] float vec_dot(std::span<const uint8_t> row, GgmlType type, std::span<const float> x);
// Over the first min(len a, len b) elements; the vector kernel when len a >= 16.
[[nodiscard]] float dot_f32(std::span<const float> a, std::span<const float> b);

// out[j · out_stride] = vec_dot(row, type, x_j) for j < n, where x_j is the j-th run of
// `cols` floats of x (x holds n · cols). Types with a several-activation kernel decode each
// block once for a group of activations; the results are the same bits either way.
void vec_dot_tokens(std::span<const uint8_t> row, GgmlType type, const float* x, size_t cols, size_t n, float* out,
                    size_t out_stride);
void vec_dot_tokens_with(const KernelTable& table, std::span<const uint8_t> row, GgmlType type, const float* x,
                         size_t cols, size_t n, float* out, size_t out_stride);

// out[j · out_stride + r] = vec_dot(row r, type, x_j) for r < n_rows, j < n, where row r is
// the row_bytes bytes at rows + r · row_bytes and x_j the j-th run of `cols` floats of x.
// Types with a several-row kernel decode each block once for all activations and load each
// activation once for several rows; the results are the same bits either way.
void vec_dot_rows(const uint8_t* rows, size_t row_bytes, size_t n_rows, GgmlType type, const float* x, size_t cols,
                  size_t n, float* out, size_t out_stride);
void vec_dot_rows_with(const KernelTable& table, const uint8_t* rows, size_t row_bytes, size_t n_rows, GgmlType type,
                       const float* x, size_t cols, size_t n, float* out, size_t out_stride);

// Integer activation path for Q4_0, Q8_0 and IQ4_NL rows; any other type gives 0.0.
// Uses min(row blocks, activation blocks) blocks.
[[nodiscard]] float vec_dot_q8(std::span<const uint8_t> row, GgmlType type, const QuantizedActivationQ8& act);

// The same operations over an explicit table (tests run the scalar and vector tables side
// by side; the vector table may only be built when the features are present).
[[nodiscard]] float vec_dot_with(const KernelTable& table, std::span<const uint8_t> row, GgmlType type,
                                 std::span<const float> x);
[[nodiscard]] float dot_f32_with(const KernelTable& table, std::span<const float> a, std::span<const float> b);
[[nodiscard]] float vec_dot_q8_with(const KernelTable& table, std::span<const uint8_t> row, GgmlType type,
                                    const QuantizedActivationQ8& act);

}  // namespace halvoren
