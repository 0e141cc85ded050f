// GgmlType: the element encoding of a tensor, with the published GGML ids, names,
// block sizes (elements per block) and block byte sizes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/core/gguf_error.h"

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

// Bytes of a tensor of `type` with the first `n_dims` of `dims` (innermost first).
// Checks, in order: n_dims in 1..=4, ne[0] non-zero and a multiple of the block size,
// no zero dimension and no u64 overflow of the element count or of the byte size.
// `name` only appears in the error texts.
[[nodiscard]] std::expected<uint64_t, GgufError> tensor_byte_size(GgmlType type, const std::string& name,
                                                                  const std::array<uint64_t, 4>& dims,
                                                                  uint32_t n_dims);

}  // namespace halvoren

// fmt::format("{}", type) writes the name as tabled; width and fill are ignored.
template <>
struct fmt::formatter<halvoren::GgmlType> {
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        while (it != ctx.end() && *it != '}') ++it;
        return it;
    }
    template <typename FormatContext>
    auto format(halvoren::GgmlType type, FormatContext& ctx) const {
        auto name = halvoren::ggml_type_name(type);
        return std::copy(name.begin(), name.end(), ctx.out());
    }
};
