// Scalar reference kernels: plain f32 arithmetic, each product and sum rounded on its own,
// in the fixed summation order of each type. They serve processors without AVX2/FMA and are
// the reference the vector kernels are tested against. Pure; callers bound the work.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvoren {

// Four lanes over whole groups of four, (s0 + s1) + (s2 + s3), then the tail in order;
// below four elements a sequential sum.
float dot_f32_scalar(const float* a, const float* b, size_t m);
float dot_f16_scalar(const uint8_t* row, const float* x, size_t n);
float dot_bf16_scalar(const uint8_t* row, const float* x, size_t n);

float dot_q4_0_scalar(const uint8_t* row, size_t blocks, const float* x);
float dot_q4_1_scalar(const uint8_t* row, size_t blocks, const float* x);
float dot_q5_0_scalar(const uint8_t* row, size_t blocks, const float* x);
float dot_q5_1_scalar(const uint8_t* row, size_t blocks, const float* x);
float dot_q8_0_scalar(const uint8_t* row, size_t blocks, const float* x);
float dot_q8_1_scalar(const uint8_t* row, size_t blocks, const float* x);
float dot_q2_k_scalar(const uint8_t* row, size_t blocks, const float* x);
float dot_q3_k_scalar(const uint8_t* row, size_t blocks, const float* x);
float dot_q4_k_scalar(const uint8_t* row, size_t blocks, const float* x);
float dot_q5_k_scalar(const uint8_t* row, size_t blocks, const float* x);
float dot_q6_k_scalar(const uint8_t* row, size_t blocks, const float* x);
float dot_q8_k_scalar(const uint8_t* row, size_t blocks, const float* x);
float dot_iq4_nl_scalar(const uint8_t* row, size_t blocks, const float* x);
float dot_iq4_xs_scalar(const uint8_t* row, size_t blocks, const float* x);
float dot_mxfp4_scalar(const uint8_t* row, size_t blocks, const float* x);

// Integer activation kernels: exact integer sum per block, then R += f32(I) * (d * scale).
float dot_q4_0_q8_scalar(const uint8_t* row, size_t blocks, const float* scales, const int8_t* quants);
float dot_q8_0_q8_scalar(const uint8_t* row, size_t blocks, const float* scales, const int8_t* quants);
float dot_iq4_nl_q8_scalar(const uint8_t* row, size_t blocks, const float* scales, const int8_t* quants);

}  // namespace halvoren
