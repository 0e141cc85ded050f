/*
 * Keeps one constant table of GGML element encodings, indexed by type id, and computes tensor byte
 * sizes from it. ggml_type_from_id turns a raw id into a GgmlType after checking it against the
 * table; the other functions then index the table with that value unchecked. The table is built at
 * compile time and never changes, so no setup call is needed.
 */
#include "engine/core/ggml_type.h"

#include <array>

namespace halvoren {

namespace {

struct TypeInfo {
    std::string_view name;  // empty: id is not a member
    uint64_t block_size;
    uint64_t block_bytes;
};

// Ids without a row keep the zeroed default, whose empty name marks them as no member. A row's
// index must equal the enum value in the header.
constexpr std::array<TypeInfo, kGgmlTypeIdLimit> kTypes = [] {
    std::array<TypeInfo, kGgmlTypeIdLimit> t{};
    t[0] = {"F32", 1, 4};
    t[1] = {"F16", 1, 2};
    t[2] = {"Q4_0", 32, 18};
    t[3] = {"Q4_1", 32, 20};
    t[6] = {"Q5_0", 32, 22};
    t[7] = {"Q5_1", 32, 24};
    t[8] = {"Q8_0", 32, 34};
    t[9] = {"Q8_1", 32, 36};
    t[10] = {"Q2_K", 256, 84};
    t[11] = {"Q3_K", 256, 110};
    t[12] = {"Q4_K", 256, 144};
    t[13] = {"Q5_K", 256, 176};
    t[14] = {"Q6_K", 256, 210};
    t[15] = {"Q8_K", 256, 292};
    t[16] = {"IQ2_XXS", 256, 66};
    t[17] = {"IQ2_XS", 256, 74};
    t[18] = {"IQ3_XXS", 256, 98};
    t[19] = {"IQ1_S", 256, 50};
    t[20] = {"IQ4_NL", 32, 18};
    t[21] = {"IQ3_S", 256, 110};
    t[22] = {"IQ2_S", 256, 82};
    t[23] = {"IQ4_XS", 256, 136};
    t[24] = {"I8", 1, 1};
    t[25] = {"I16", 1, 2};
    t[26] = {"I32", 1, 4};
    t[27] = {"I64", 1, 8};
    t[28] = {"F64", 1, 8};
    t[29] = {"IQ1_M", 256, 56};
    t[30] = {"BF16", 1, 2};
    t[34] = {"TQ1_0", 256, 54};
    t[35] = {"TQ2_0", 256, 66};
    t[39] = {"MXFP4", 32, 17};
    return t;
}();

// No range check: the type must be a real member. A gap id would yield block_size 0, and
// tensor_byte_size divides by it.
const TypeInfo& info(GgmlType type) { return kTypes[static_cast<uint32_t>(type)]; }

}  // namespace

std::optional<GgmlType> ggml_type_from_id(uint32_t id) {
    // The limit is tested first, so kTypes[id] is never read past its end.
    if (id >= kGgmlTypeIdLimit || kTypes[id].name.empty()) return std::nullopt;
    return static_cast<GgmlType>(id);
}

std::string_view ggml_type_name(GgmlType type) { return info(type).name; }
uint64_t ggml_block_size(GgmlType type) { return info(type).block_size; }
uint64_t ggml_block_bytes(GgmlType type) { return info(type).block_bytes; }

std::expected<uint64_t, GgufError> tensor_byte_size(GgmlType type, const std::string& name,
                                                    const std::array<uint64_t, 4>& dims, uint32_t n_dims) {
    if (n_dims < 1 || n_dims > 4) return std::unexpected(GgufError::invalid_dimensions(name, "dimension count must be in 1..=4"));
    const uint64_t block = ggml_block_size(type);
    if (dims[0] == 0 || dims[0] % block != 0)
        return std::unexpected(GgufError::invalid_dimensions(
            name, "innermost dimension ne[0] must be non-zero and divisible by block_size"));
    uint64_t elements = 1;
    for (uint32_t i = 0; i < n_dims; ++i) {
        if (dims[i] == 0) return std::unexpected(GgufError::invalid_dimensions(name, "tensor dimension cannot be zero"));
        if (__builtin_mul_overflow(elements, dims[i], &elements))
            return std::unexpected(GgufError::integer_overflow("tensor element count"));
    }
    uint64_t bytes;
    // The division is exact because ne[0], a factor of elements, is a multiple of block. Q4_0 with
    // dims 64 x 10 gives 640 / 32 = 20 blocks of 18 bytes, so 360.
    if (__builtin_mul_overflow(elements / block, ggml_block_bytes(type), &bytes))
        return std::unexpected(GgufError::integer_overflow("tensor byte size"));
    return bytes;
}

}  // namespace halvoren
