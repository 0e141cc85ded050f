// The GPU kernel program: one PTX text (halvoren_kernels.ptx beside this file, embedded at
// build time, zero-terminated) and its 21 entry points in the order the accelerator looks
// them up. Names, parameter lists and launch geometry are an interface between the text and
// the launch code; scripts/check_cuda_ptx compares both against this table.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace halvoren::cuda {

enum class Kernel : uint8_t {
    MatvecF32, MatvecF16, MatvecQ8_0, MatvecQ4_0, MatvecQ5_0, MatvecQ5_1, MatvecQ4_K, MatvecQ5_K, MatvecQ6_K,
    MatmulQ4_K_B8, MatmulQ6_K_B8, FlashAttnF32, FlashAttnF16, RmsnormF32, RmsnormHeadsF32, RopeF32, KvAppendF16,
    FlashAttnF16Batch, AddInplaceF32, AddBiasF32, SwigluInplaceF32,
};
inline constexpr size_t kKernelCount = 21;

struct KernelEntry {
    std::string_view name;   // the .entry name in the text
    std::string_view short_name;  // the load failure says "cuModuleGetFunction <short> failed: <rc>"
};

inline constexpr std::array<KernelEntry, kKernelCount> kKernelTable{{
    {"halvoren_matvec_f32", "f32"},
    {"halvoren_matvec_f16", "f16"},
    {"halvoren_matvec_q8_0", "q8_0"},
    {"halvoren_matvec_q4_0", "q4_0"},
    {"halvoren_matvec_q5_0", "q5_0"},
    {"halvoren_matvec_q5_1", "q5_1"},
    {"halvoren_matvec_q4_k", "q4_k"},
    {"halvoren_matvec_q5_k", "q5_k"},
    {"halvoren_matvec_q6_k", "q6_k"},
    {"halvoren_matmul_q4_k_b8", "matmul_q4_k_b8"},
    {"halvoren_matmul_q6_k_b8", "matmul_q6_k_b8"},
    {"halvoren_flash_attn_f32", "flash_attn_f32"},
    {"halvoren_flash_attn_f16", "flash_attn_f16"},
    {"halvoren_rmsnorm_f32", "rmsnorm_f32"},
    {"halvoren_rmsnorm_heads_f32", "rmsnorm_heads_f32"},
    {"halvoren_rope_f32", "rope_f32"},
    {"halvoren_kv_append_f16", "kv_append_f16"},
    {"halvoren_flash_attn_f16_batch", "flash_attn_f16_batch"},
    {"halvoren_add_inplace_f32", "add_inplace_f32"},
    {"halvoren_add_bias_f32", "add_bias_f32"},
    {"halvoren_swiglu_inplace_f32", "swiglu_inplace_f32"},
}};

// The whole text, ending in one zero byte.
[[nodiscard]] const char* cuda_kernel_program();

}  // namespace halvoren::cuda
