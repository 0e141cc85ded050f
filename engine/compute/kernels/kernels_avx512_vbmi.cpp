// The Q4_0 and Q4_K tiles again, compiled with VBMI: each pair's code bytes are spread over
// the lanes by byte permutes. Same operations on the values, so the same bits.
#include "engine/compute/kernels/kernels_avx512.h"

#include "engine/compute/kernels/kernels_avx512_decode.h"

namespace halvoren {

void dot_q4_0_avx512vbmi_rows(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t blocks, const float* x,
                              size_t x_stride, size_t n, float* out, size_t out_stride) {
    rows_kernel<Q4_0>(rows, row_bytes, n_rows, blocks, x, x_stride, n, out, out_stride);
}

void dot_q4_k_avx512vbmi_rows(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t blocks, const float* x,
                              size_t x_stride, size_t n, float* out, size_t out_stride) {
    rows_kernel_decode<Q4_KDecode>(rows, row_bytes, n_rows, blocks, x, x_stride, n, out, out_stride);
}

}  // namespace halvoren
