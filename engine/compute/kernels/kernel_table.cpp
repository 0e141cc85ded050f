/*
 * Chooses the kernel that serves each element type for the whole process. Cached processor
 * features and two environment switches feed make_kernel_table, which writes scalar entries first
 * and then overwrites them in layers: AVX2 with FMA, the F16C additions, and last the 512-bit row
 * kernels. Later layers replace earlier entries, so the order of the assignments decides the
 * result. active_kernel_table keeps the finished table in a function-local static, so later calls
 * only return a reference.
 */
#include "engine/compute/kernels/kernel_table.h"

#include <cstdlib>
#include <cstring>

#include "engine/compute/kernels/kernels_avx2.h"
#include "engine/compute/kernels/kernels_avx512.h"
#include "engine/compute/kernels/kernels_scalar.h"

namespace halvoren {

CpuFeatures detect_cpu_features() {
    // libgcc's feature probe checks XGETBV for the OS-enabled YMM state before it reports
    // AVX, AVX2 or FMA.
    static const CpuFeatures features = [] {
        // Fills libgcc's feature data explicitly, which matters if the first call comes from a
        // static initialiser that runs before libgcc's own constructor. Calling it again is
        // harmless.
        __builtin_cpu_init();
        CpuFeatures f;
        f.avx2 = __builtin_cpu_supports("avx2");
        f.fma = __builtin_cpu_supports("fma");
        f.f16c = f.avx2 && __builtin_cpu_supports("f16c");
        // libgcc reports the AVX-512 features only when XCR0 enables the opmask and upper
        // register state as well.
        f.avx512 = f.f16c && f.fma && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
        f.avx512vbmi = f.avx512 && __builtin_cpu_supports("avx512vbmi");
        return f;
    }();
    return features;
}

namespace {
// Only the exact string "0" and the empty string count as off, so "00" or "false" switches the
// feature on.
bool switch_set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}
}  // namespace

bool force_scalar_requested() {
    static const bool forced = switch_set("HALVOREN_FORCE_SCALAR");
    return forced;
}

bool force_avx2_requested() {
    static const bool forced = switch_set("HALVOREN_FORCE_AVX2");
    return forced;
}

KernelTable make_kernel_table(CpuFeatures f, bool faster) {
    KernelTable t;
    auto q = [&t](GgmlType type, QuantDotFn fn) { t.quant[ggml_type_id(type)] = fn; };
    auto q8 = [&t](GgmlType type, Q8DotFn fn) { t.q8[ggml_type_id(type)] = fn; };

    // Every type gets a scalar entry first, so the early return below leaves a usable table and a
    // type skipped later, such as Q5_1, keeps a working kernel.
    q(GgmlType::Q4_0, dot_q4_0_scalar);
    q(GgmlType::Q4_1, dot_q4_1_scalar);
    q(GgmlType::Q5_0, dot_q5_0_scalar);
    q(GgmlType::Q5_1, dot_q5_1_scalar);
    q(GgmlType::Q8_0, dot_q8_0_scalar);
    q(GgmlType::Q8_1, dot_q8_1_scalar);
    q(GgmlType::Q2_K, dot_q2_k_scalar);
    q(GgmlType::Q3_K, dot_q3_k_scalar);
    q(GgmlType::Q4_K, dot_q4_k_scalar);
    q(GgmlType::Q5_K, dot_q5_k_scalar);
    q(GgmlType::Q6_K, dot_q6_k_scalar);
    q(GgmlType::Q8_K, dot_q8_k_scalar);
    q(GgmlType::IQ4_NL, dot_iq4_nl_scalar);
    q(GgmlType::IQ4_XS, dot_iq4_xs_scalar);
    q(GgmlType::MXFP4, dot_mxfp4_scalar);
    q8(GgmlType::Q4_0, dot_q4_0_q8_scalar);
    q8(GgmlType::Q8_0, dot_q8_0_q8_scalar);
    q8(GgmlType::IQ4_NL, dot_iq4_nl_q8_scalar);

    // The AVX2 kernels use fused multiply-adds throughout, so a processor with only one of the two
    // features stays on the scalar table.
    if (!(f.avx2 && f.fma)) return t;
    t.vector = true;
    t.dot_f32_vector = dot_f32_avx2;
    t.dot_bf16_vector = dot_bf16_avx2;
    if (f.f16c) {
        t.dot_f16_vector = dot_f16_avx2;
        t.f16_store = f16_store_row_f16c;
        t.f16_add_scaled = f16_add_scaled_row_f16c;
    }
    q(GgmlType::Q4_0, dot_q4_0_avx2);
    q(GgmlType::Q4_1, dot_q4_1_avx2);
    q(GgmlType::Q5_0, dot_q5_0_avx2);
    // Q5_1 has no vector kernel.
    q(GgmlType::Q8_0, dot_q8_0_avx2);
    q(GgmlType::Q8_1, dot_q8_1_avx2);
    q(GgmlType::Q2_K, dot_q2_k_avx2);
    q(GgmlType::Q3_K, dot_q3_k_avx2);
    q(GgmlType::Q4_K, dot_q4_k_avx2);
    q(GgmlType::Q5_K, dot_q5_k_avx2);
    q(GgmlType::Q6_K, dot_q6_k_avx2);
    q(GgmlType::Q8_K, dot_q8_k_avx2);
    q(GgmlType::IQ4_NL, dot_iq4_nl_avx2);
    q(GgmlType::IQ4_XS, dot_iq4_xs_avx2);
    q(GgmlType::MXFP4, dot_mxfp4_avx2);
    if (faster && f.f16c) {
        q(GgmlType::Q4_0, dot_q4_0_f16c);
        q(GgmlType::Q8_0, dot_q8_0_f16c);
        t.quant_tokens[ggml_type_id(GgmlType::Q4_0)] = dot_q4_0_avx2_tokens;
        t.quant_tokens[ggml_type_id(GgmlType::Q8_0)] = dot_q8_0_avx2_tokens;
        t.quant_tokens[ggml_type_id(GgmlType::Q4_K)] = dot_q4_k_avx2_tokens;
        t.quant_rows[ggml_type_id(GgmlType::Q4_0)] = dot_q4_0_avx2_rows;
        t.quant_rows[ggml_type_id(GgmlType::Q8_0)] = dot_q8_0_avx2_rows;
        t.quant_rows[ggml_type_id(GgmlType::Q4_K)] = dot_q4_k_avx2_rows;
        t.quant_rows[ggml_type_id(GgmlType::Q6_K)] = dot_q6_k_avx2_rows;
    }
    // F16C is tested again because a caller may pass hand-made features where avx512 is set
    // without it. Only quant_rows changes here; single-row and token entries stay AVX2.
    if (faster && f.f16c && f.avx512) {
        t.wide = true;
        t.quant_rows[ggml_type_id(GgmlType::Q4_0)] = f.avx512vbmi ? dot_q4_0_avx512vbmi_rows : dot_q4_0_avx512_rows;
        t.quant_rows[ggml_type_id(GgmlType::Q8_0)] = dot_q8_0_avx512_rows;
        t.quant_rows[ggml_type_id(GgmlType::Q4_K)] = f.avx512vbmi ? dot_q4_k_avx512vbmi_rows : dot_q4_k_avx512_rows;
        t.quant_rows[ggml_type_id(GgmlType::Q6_K)] = dot_q6_k_avx512_rows;
    }
    q8(GgmlType::Q4_0, dot_q4_0_q8_avx2);
    q8(GgmlType::Q8_0, dot_q8_0_q8_avx2);
    q8(GgmlType::IQ4_NL, dot_iq4_nl_q8_avx2);
    return t;
}

const KernelTable& active_kernel_table() {
    static const KernelTable table = [] {
        // An all-false feature set yields the scalar table without probing the processor, and this
        // switch wins when both are set.
        if (force_scalar_requested()) return make_kernel_table(CpuFeatures{});
        // This is a copy, so clearing flags below leaves the cached features untouched.
        CpuFeatures f = detect_cpu_features();
        // What a processor without AVX-512 runs.
        if (force_avx2_requested()) f.avx512 = f.avx512vbmi = false;
        return make_kernel_table(f);
    }();
    return table;
}

}  // namespace halvoren
