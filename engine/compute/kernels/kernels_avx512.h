// AVX-512 (F, BW, VL) kernels beside the AVX2 ones. Compiled in their own translation unit
// with the 512-bit flags; the kernel table installs them only when the processor and the
// operating system report the 512-bit state.
//
// A 16-lane register holds two rows at once: lanes 0..7 run one row's 8-lane accumulator,
// lanes 8..15 the next row's, both against the same activation (broadcast into the two
// halves). Every lane performs exactly the operations of the AVX2 kernel's lane, in the same
// order, and each half ends with the AVX2 lane reduction, so every result equals the AVX2
// kernel's bit for bit. A tile keeps several row pairs times several tokens in registers, so
// each decoded weight block serves all the tile's tokens and each activation load serves
// all its rows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvoren {

// out[j·out_stride + r] = row r · x_j for r < n_rows, j < n, where row r starts at
// rows + r·row_bytes and holds `blocks` whole blocks, and x_j = x + j·x_stride.
void dot_q4_0_avx512_rows(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t blocks, const float* x,
                          size_t x_stride, size_t n, float* out, size_t out_stride);
void dot_q8_0_avx512_rows(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t blocks, const float* x,
                          size_t x_stride, size_t n, float* out, size_t out_stride);
// The Q4_0 and Q4_K kernels built with VBMI as well: the same results, fewer instructions
// per block.
void dot_q4_0_avx512vbmi_rows(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t blocks, const float* x,
                              size_t x_stride, size_t n, float* out, size_t out_stride);
void dot_q4_k_avx512vbmi_rows(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t blocks, const float* x,
                              size_t x_stride, size_t n, float* out, size_t out_stride);
void dot_q6_k_avx512_rows(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t blocks, const float* x,
                          size_t x_stride, size_t n, float* out, size_t out_stride);
void dot_q4_k_avx512_rows(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t blocks, const float* x,
                          size_t x_stride, size_t n, float* out, size_t out_stride);

}  // namespace halvoren
