// AVX2 + FMA (+ F16C for F16 rows) kernels. Compiled in their own translation unit with the
// vector flags; call them only after detect_cpu_features() reported the features (the
// kernel table does this). Each keeps 8-lane f32 accumulators and ends with the fixed lane
// reduction ((a0+a4)+(a1+a5)) + ((a2+a6)+(a3+a7)).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace halvoren {

// Over m elements: two accumulators over groups of 16, one 8-wide step, then the tail.
float dot_f32_avx2(const float* a, const float* b, size_t m);
// The dot_f32 body over min(len a, len b) elements (defined with vec_dot, baseline code).
float dot_f32_avx2(std::span<const float> a, std::span<const float> b);
// F16 needs F16C; both need n >= 16 and a row of at least 2n bytes.
float dot_f16_avx2(const uint8_t* row, const float* x, size_t n);
float dot_bf16_avx2(const uint8_t* row, const float* x, size_t n);

float dot_q4_0_avx2(const uint8_t* row, size_t blocks, const float* x);
float dot_q4_1_avx2(const uint8_t* row, size_t blocks, const float* x);
float dot_q5_0_avx2(const uint8_t* row, size_t blocks, const float* x);
float dot_q8_0_avx2(const uint8_t* row, size_t blocks, const float* x);
float dot_q8_1_avx2(const uint8_t* row, size_t blocks, const float* x);
float dot_q2_k_avx2(const uint8_t* row, size_t blocks, const float* x);
float dot_q3_k_avx2(const uint8_t* row, size_t blocks, const float* x);
float dot_q4_k_avx2(const uint8_t* row, size_t blocks, const float* x);
float dot_q5_k_avx2(const uint8_t* row, size_t blocks, const float* x);
float dot_q6_k_avx2(const uint8_t* row, size_t blocks, const float* x);
float dot_q8_k_avx2(const uint8_t* row, size_t blocks, const float* x);
float dot_iq4_nl_avx2(const uint8_t* row, size_t blocks, const float* x);
float dot_iq4_xs_avx2(const uint8_t* row, size_t blocks, const float* x);
float dot_mxfp4_avx2(const uint8_t* row, size_t blocks, const float* x);

float dot_q4_0_q8_avx2(const uint8_t* row, size_t blocks, const float* scales, const int8_t* quants);
float dot_q8_0_q8_avx2(const uint8_t* row, size_t blocks, const float* scales, const int8_t* quants);
float dot_iq4_nl_q8_avx2(const uint8_t* row, size_t blocks, const float* scales, const int8_t* quants);

// The same as dot_q4_0_avx2 / dot_q8_0_avx2 (bit for bit) with the block scales widened by
// F16C; need F16C as well.
float dot_q4_0_f16c(const uint8_t* row, size_t blocks, const float* x);
float dot_q8_0_f16c(const uint8_t* row, size_t blocks, const float* x);

// Need F16C as well. Row · x_j for j < n, x_j = x + j·x_stride, into out[j·out_stride]: the block decoded once
// for up to four activations, each result equal to the one-activation kernel's.
void dot_q4_0_avx2_tokens(const uint8_t* row, size_t blocks, const float* x, size_t x_stride, size_t n, float* out,
                          size_t out_stride);
void dot_q8_0_avx2_tokens(const uint8_t* row, size_t blocks, const float* x, size_t x_stride, size_t n, float* out,
                          size_t out_stride);
void dot_q4_k_avx2_tokens(const uint8_t* row, size_t blocks, const float* x, size_t x_stride, size_t n, float* out,
                          size_t out_stride);

// Need F16C as well. KV cache rows: n floats rounded to binary16 (nearest, ties to even;
// overflow to infinity; NaNs quiet with their top payload bits) into dst, the bits of
// f32_to_f16; and out[j] = out[j] + f32(v[j]) · w over n binary16 values, the product and the
// sum each rounded on its own, as the portable loop does.
void f16_store_row_f16c(const float* src, uint8_t* dst, size_t n);
void f16_add_scaled_row_f16c(float* out, const uint8_t* v, float w, size_t n);

// Need F16C as well. Several rows times several activations (the kernel table's several-row
// entry), each result equal to the one-row kernel's: out[j·out_stride + r] = row r · x_j, row
// r at rows + r·row_bytes with `blocks` whole blocks, x_j = x + j·x_stride. One activation runs
// in tiles of rows that share each activation load; several run in tiles of one row by up to
// eight activations that share each decoded block.
void dot_q4_0_avx2_rows(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t blocks, const float* x,
                        size_t x_stride, size_t n, float* out, size_t out_stride);
void dot_q8_0_avx2_rows(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t blocks, const float* x,
                        size_t x_stride, size_t n, float* out, size_t out_stride);
void dot_q4_k_avx2_rows(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t blocks, const float* x,
                        size_t x_stride, size_t n, float* out, size_t out_stride);
void dot_q6_k_avx2_rows(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t blocks, const float* x,
                        size_t x_stride, size_t n, float* out, size_t out_stride);

}  // namespace halvoren
