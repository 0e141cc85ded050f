// GgmlType: the element encoding of a tensor, with the published GGML ids, names,
// block sizes (elements per block) and block byte sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvoren {

enum class GgmlType : uint32_t {
    F32 = 0,
    F16 = 1,
    Q4_0 = 2,
    Q4_1 = 3,
    Q5_0 = 6,
    Q5_1 = 7,
    Q8_0 = 8,
    Q8_1 = 9,
    Q2_K = 10,
    Q3_K = 11,
    Q4_K = 12,
    Q5_K = 13,
    Q6_K = 14,
    Q8_K = 15,
    IQ2_XXS = 16,
    IQ2_XS = 17,
    IQ3_XXS = 18,
    IQ1_S = 19,
    IQ4_NL = 20,
    IQ3_S = 21,
    IQ2_S = 22,
    IQ4_XS = 23,
    I8 = 24,
    I16 = 25,
    I32 = 26,
    I64 = 27,
    F64 = 28,
    IQ1_M = 29,
    BF16 = 30,
    TQ1_0 = 34,
    TQ2_0 = 35,
    MXFP4 = 39,
};

inline constexpr uint32_t kGgmlTypeIdLimit = 40;  // ids are below this

// The member with this id, or none (4, 5, 31-33, 36-38 and >= 40 are not members).
[[nodiscard]] std::optional<GgmlType> ggml_type_from_id(uint32_t id);
[[nodiscard]] std::string_view ggml_type_name(GgmlType type);
[[nodiscard]] uint64_t ggml_block_size(GgmlType type);
[[nodiscard]] uint64_t ggml_block_bytes(GgmlType type);
[[nodiscard]] constexpr uint32_t ggml_type_id(GgmlType type) { return static_cast<uint32_t>(type); }

}  // namespace halvoren
