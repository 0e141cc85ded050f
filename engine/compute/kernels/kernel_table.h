// The CPU kernel table: one entry per element type, filled once per process after the
// processor check, so no AVX2 instruction runs before the check has passed.
//
// HALVOREN_FORCE_SCALAR=1 in the environment (read once, at the first kernel call) makes the
// active table the scalar one, so tests and benchmarks can compare both paths on one machine.
// HALVOREN_FORCE_AVX2=1 makes it the table of a processor without AVX-512: the AVX2 kernels
// with the ones added beside them (F16C scales, several activations, several rows), none of
// the 512-bit ones, so the route such machines take stays testable here. The reference AVX2
// kernels alone are the table make_kernel_table(features, false), which the kernel tests
// compare every other table with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/ggml_type.h"

namespace halvoren {

struct CpuFeatures {
    bool avx2 = false;  // each reported only when the OS has enabled the AVX register state
    bool fma = false;
    bool f16c = false;
    bool avx512 = false;  // F, BW, VL and DQ, with the 512-bit register state enabled
    bool avx512vbmi = false;  // VBMI as well
};

// The processor's features, detected once per process.
[[nodiscard]] CpuFeatures detect_cpu_features();
// True when HALVOREN_FORCE_SCALAR is set to a non-empty value other than "0"; read once.
[[nodiscard]] bool force_scalar_requested();
// True when HALVOREN_FORCE_AVX2 is set to a non-empty value other than "0"; read once.
[[nodiscard]] bool force_avx2_requested();

// Kernel entry points. Callers have already bounded the work: `blocks` whole blocks of the
// row and blocks × block-values activation elements exist.
using QuantDotFn = float (*)(const uint8_t* row, size_t blocks, const float* x);
using HalfRowDotFn = float (*)(const uint8_t* row, const float* x, size_t n);
using DotF32Fn = float (*)(const float* a, const float* b, size_t m);
using QuantTokensFn = void (*)(const uint8_t* row, size_t blocks, const float* x, size_t x_stride, size_t n,
                               float* out, size_t out_stride);
using Q8DotFn = float (*)(const uint8_t* row, size_t blocks, const float* scales, const int8_t* quants);
// n_rows rows (row r at rows + r·row_bytes, `blocks` whole blocks each) times n activations
// (x_j = x + j·x_stride) into out[j·out_stride + r].
using QuantRowsFn = void (*)(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t blocks, const float* x,
                             size_t x_stride, size_t n, float* out, size_t out_stride);
// KV cache binary16 rows: n floats stored rounded to nearest even; out[j] += f32(v[j]) · w.
using F16StoreFn = void (*)(const float* src, uint8_t* dst, size_t n);
using F16AddScaledFn = void (*)(float* out, const uint8_t* v, float w, size_t n);

struct KernelTable {
    bool vector = false;                 // AVX2 and FMA kernels are in use
    bool wide = false;                   // and the 512-bit ones beside them
    DotF32Fn dot_f32_vector = nullptr;   // taken when len a >= 16
    HalfRowDotFn dot_f16_vector = nullptr;   // needs F16C as well; taken when n >= 16
    HalfRowDotFn dot_bf16_vector = nullptr;  // taken when n >= 16
    QuantDotFn quant[kGgmlTypeIdLimit] = {};  // every quantised type has an entry
    Q8DotFn q8[kGgmlTypeIdLimit] = {};        // Q4_0, Q8_0, IQ4_NL only
    // One row against several activations, each result equal to quant[id]'s; vector
    // table with F16C only, for the types prompt chunks spend their time in.
    QuantTokensFn quant_tokens[kGgmlTypeIdLimit] = {};
    // Several rows against several activations, each result equal to quant[id]'s; vector
    // table with F16C only (the 512-bit tiles with AVX-512, the AVX2 ones otherwise), for
    // Q4_0, Q8_0, Q4_K and Q6_K.
    QuantRowsFn quant_rows[kGgmlTypeIdLimit] = {};
    // F16C conversions of the KV cache's binary16 rows, the bits of the portable loops;
    // vector table with F16C only.
    F16StoreFn f16_store = nullptr;
    F16AddScaledFn f16_add_scaled = nullptr;
};

// A table for the given features (no features: the scalar table); `faster` adds the kernels
// that sit beside the AVX2 ones. Building it runs no vector instruction, so tests may build
// the AVX2 table only after checking the features.
[[nodiscard]] KernelTable make_kernel_table(CpuFeatures features, bool faster = true);

// The process's table: detected features, or scalar / AVX2 without AVX-512 when forced.
[[nodiscard]] const KernelTable& active_kernel_table();

}  // namespace halvoren
