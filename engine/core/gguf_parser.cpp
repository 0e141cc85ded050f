// The GGUF parser. The order of the checks is part of the contract: a file with
// several faults reports the first one met in the order below.
#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/core/expected_try.h"
#include "engine/core/gguf_model.h"

namespace halvoren {

namespace {

constexpr uint32_t kGgufMagic = 0x46554747;  // "GGUF" read little-endian
// Caps only the up-front reserve, since the header's count is known before a single entry has been
// read. A declared 1,000,000 tensors reserves 16,384 slots, and the containers grow from there as
// entries really parse.
constexpr uint64_t kMaxReservedTensors = 16'384;

// Width in bytes of a fixed-size element type, 0 for String and Array.
uint64_t fixed_width(uint32_t type) {
    // Zero also comes back for ids above 12, so a caller must read it as "not fixed width" and
    // still tell strings, arrays and unknown ids apart, as skip_gguf_array does.
    switch (type) {
        case 0: case 1: case 7: return 1;
        case 2: case 3: return 2;
        case 4: case 5: case 6: return 4;
        case 10: case 11: case 12: return 8;
        default: return 0;
    }
}

// Builds the value from the highest byte down, so the result does not depend on the host's byte
// order: bytes 20 01 (hex) become 0x0120. The accumulator is 64 bits wide, so T may have at most 8
// bytes. Floats take over the assembled bit pattern unchanged.
template <typename T>
std::expected<T, GgufError> read_le(GgufReader& r) {
    unsigned char b[sizeof(T)];
    if (auto e = r.read_exact(b, sizeof(T)); !e) return std::unexpected(e.error());
    uint64_t v = 0;
    for (size_t i = sizeof(T); i-- > 0;) v = (v << 8) | b[i];
    if constexpr (std::is_same_v<T, float>) {
        return std::bit_cast<float>(static_cast<uint32_t>(v));
    } else if constexpr (std::is_same_v<T, double>) {
        return std::bit_cast<double>(v);
    } else {
        // For signed types the narrowing keeps the low bits, so the byte FF read as int8_t gives
        // -1.
        return static_cast<T>(v);
    }
}

template <size_t I, typename T>
std::expected<GgufValue, GgufError> read_scalar(GgufReader& r) {
    HV_TRY(v, read_le<T>(r));
    return GgufValue(GgufValue::Storage(std::in_place_index<I>, v));
}

// Reserves the full count before reading, so the caller must have bounded it; read_gguf_value does
// so with max_inline_array_len. If an element fails to read, items is left as it was.
template <typename T>
std::expected<void, GgufError> read_fixed_items(GgufReader& r, uint64_t count, GgufArray::Items& items) {
    std::vector<T> out;
    out.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        HV_TRY(v, read_le<T>(r));
        out.push_back(v);
    }
    items = std::move(out);
    return {};
}

}  // namespace

// Strings are stored as a u64 length followed by that many bytes, with no terminator. The length
// is compared with max_len before the buffer is allocated, so an oversized length costs no memory.
// An empty string is accepted.
std::expected<std::string, GgufError> read_gguf_string_bounded(GgufReader& reader, uint64_t max_len) {
    HV_TRY(len, reader.read_u64());
    if (len > max_len) return std::unexpected(GgufError::size_limit_exceeded("string", len, max_len));
    std::string s(static_cast<size_t>(len), '\0');
    HV_TRY_VOID(reader.read_exact(s.data(), s.size()));
    // A returned fault means the bytes are not valid UTF-8; no fault lets the string through.
    if (auto fault = check_utf8(reinterpret_cast<const unsigned char*>(s.data()), s.size()))
        return std::unexpected(GgufError::invalid_utf8(*fault));
    return s;
}

// Scalars and strings return straight from the switch, and only type 9 leaves it to be decoded as
// an array below. The depth is the number of arrays around this value: parse passes 0 and each
// nested array adds one. With a limit of 8, depths 0 to 7 are accepted and a ninth level fails.
std::expected<GgufValue, GgufError> read_gguf_value(GgufReader& r, uint32_t type, const GgufParseLimits& limits,
                                                    uint64_t depth) {
    switch (type) {
        case 0: return read_scalar<0, uint8_t>(r);
        case 1: return read_scalar<1, int8_t>(r);
        case 2: return read_scalar<2, uint16_t>(r);
        case 3: return read_scalar<3, int16_t>(r);
        case 4: return read_scalar<4, uint32_t>(r);
        case 5: return read_scalar<5, int32_t>(r);
        case 6: return read_scalar<6, float>(r);
        case 7: {
            HV_TRY(b, r.read_u8());
            return GgufValue(GgufValue::Storage(std::in_place_index<7>, b != 0));
        }
        case 8: {
            HV_TRY(s, read_gguf_string_bounded(r, limits.max_string_len));
            return GgufValue(GgufValue::Storage(std::in_place_index<8>, std::move(s)));
        }
        case 10: return read_scalar<10, uint64_t>(r);
        case 11: return read_scalar<11, int64_t>(r);
        case 12: return read_scalar<12, double>(r);
        case 9: break;
        default: return std::unexpected(GgufError::unknown_value_type(type));
    }

    if (depth >= limits.max_array_depth) return std::unexpected(GgufError::nesting_too_deep(limits.max_array_depth));
    HV_TRY(elem, r.read_u32());
    // The casts to GgufValueType and the later switch, which has no default, rely on elem being at
    // most 12 from here on.
    if (elem > kGgufValueTypeMax) return std::unexpected(GgufError::unknown_value_type(elem));
    HV_TRY(count, r.read_u64());

    // The limit itself still decodes inline: with the default, 4,096 elements are kept in memory
    // and 4,097 are only located.
    if (count > limits.max_inline_array_len) {
        // Taken after the element type and count were read, so the recorded offset points at the
        // first element. For strings that is the first length prefix.
        uint64_t p = r.position();
        // The skip starts at depth + 1, the level of the elements, which is also what the inline
        // branch passes down for nested arrays.
        HV_TRY_VOID(skip_gguf_array(r, elem, count, limits.max_string_len, limits.max_array_depth, depth + 1));
        uint64_t q = r.position();
        if (q < p) return std::unexpected(GgufError::integer_overflow("skipped array byte_len"));
        // The byte length is the distance the skip moved, so it includes string length prefixes
        // and the headers of nested arrays.
        GgufSkippedArray skipped{static_cast<GgufValueType>(elem), count, p, q - p, 0};
        return GgufValue(GgufValue::Storage(std::in_place_index<13>, skipped));
    }

    GgufArray arr;
    arr.element_type = static_cast<GgufValueType>(elem);
    switch (elem) {
        case 0: HV_TRY_VOID(read_fixed_items<uint8_t>(r, count, arr.items)); break;
        case 1: HV_TRY_VOID(read_fixed_items<int8_t>(r, count, arr.items)); break;
        case 2: HV_TRY_VOID(read_fixed_items<uint16_t>(r, count, arr.items)); break;
        case 3: HV_TRY_VOID(read_fixed_items<int16_t>(r, count, arr.items)); break;
        case 4: HV_TRY_VOID(read_fixed_items<uint32_t>(r, count, arr.items)); break;
        case 5: HV_TRY_VOID(read_fixed_items<int32_t>(r, count, arr.items)); break;
        case 6: HV_TRY_VOID(read_fixed_items<float>(r, count, arr.items)); break;
        case 7: {
            std::vector<bool> out;
            out.reserve(count);
            for (uint64_t i = 0; i < count; ++i) {
                HV_TRY(b, r.read_u8());
                out.push_back(b != 0);
            }
            arr.items = std::move(out);
            break;
        }
        case 8: {
            std::vector<std::string> out;
            out.reserve(count);
            for (uint64_t i = 0; i < count; ++i) {
                HV_TRY(s, read_gguf_string_bounded(r, limits.max_string_len));
                out.push_back(std::move(s));
            }
            arr.items = std::move(out);
            break;
        }
        case 9: {
            std::vector<GgufValue> out;
            out.reserve(count);
            for (uint64_t i = 0; i < count; ++i) {
                // Every element of a nested array has its own type and count, so each one is read
                // as a full array value. It may come back inline or skipped depending on its own
                // count.
                HV_TRY(v, read_gguf_value(r, 9, limits, depth + 1));
                out.push_back(std::move(v));
            }
            arr.items = std::move(out);
            break;
        }
        case 10: HV_TRY_VOID(read_fixed_items<uint64_t>(r, count, arr.items)); break;
        case 11: HV_TRY_VOID(read_fixed_items<int64_t>(r, count, arr.items)); break;
        case 12: HV_TRY_VOID(read_fixed_items<double>(r, count, arr.items)); break;
    }
    return GgufValue(GgufValue::Storage(std::in_place_index<9>, std::move(arr)));
}

// Advances over the elements without keeping them. Fixed-width elements are passed in one jump,
// for example 5,000 F32 values as 20,000 bytes, while strings and nested arrays must be walked
// because each carries its own length. String contents are not looked at. Moving beyond the end of
// the file is not noticed here, only by the next read.
std::expected<void, GgufError> skip_gguf_array(GgufReader& r, uint32_t elem, uint64_t count, uint64_t max_string_len,
                                               uint64_t max_depth, uint64_t depth) {
    if (uint64_t width = fixed_width(elem); width != 0) {
        uint64_t bytes;
        if (__builtin_mul_overflow(count, width, &bytes))
            return std::unexpected(GgufError::integer_overflow("skipped fixed array size"));
        return r.skip(bytes, "skipped fixed array size");
    }
    if (elem == 8) {
        for (uint64_t i = 0; i < count; ++i) {
            HV_TRY(len, r.read_u64());
            // The same length limit as for decoded strings, so being in a long array does not
            // relax it.
            if (len > max_string_len) return std::unexpected(GgufError::size_limit_exceeded("string", len, max_string_len));
            HV_TRY_VOID(r.skip(len, "skipped array byte_len"));
        }
        return {};
    }
    if (elem == 9) {
        // Bounds the recursion below, and is tested before the loop, so it applies even when count
        // is zero.
        if (depth >= max_depth) return std::unexpected(GgufError::nesting_too_deep(max_depth));
        for (uint64_t i = 0; i < count; ++i) {
            HV_TRY(inner, r.read_u32());
            if (inner > kGgufValueTypeMax) return std::unexpected(GgufError::unknown_value_type(inner));
            HV_TRY(inner_count, r.read_u64());
            HV_TRY_VOID(skip_gguf_array(r, inner, inner_count, max_string_len, max_depth, depth + 1));
        }
        return {};
    }
    // read_gguf_value and the nested loop check ids beforehand; this covers a direct call with an
    // id above 12.
    return std::unexpected(GgufError::unknown_value_type(elem));
}

// Rounds up to the next multiple: position 100 with alignment 32 gives 131 - 3 = 128, while 96
// gives 127 - 31 = 96 and stays put. Zero is refused first because the remainder would divide by
// it, and it is reported as the same overflow error.
std::expected<uint64_t, GgufError> align_tensor_data_offset(uint64_t position, uint64_t alignment) {
    uint64_t sum;
    if (alignment == 0 || __builtin_add_overflow(position, alignment - 1, &sum))
        return std::unexpected(GgufError::integer_overflow("aligned tensor_data_offset"));
    return sum - sum % alignment;
}

// Works in two passes over the tensors. Their stored offsets are relative to a data section whose
// start is known only once the table has ended, so absolute offsets and bounds are filled in
// afterwards. The reader must stand at the start of the file, and any failure discards the partly
// built model.
std::expected<GgufModel, GgufError> GgufModel::parse(GgufReader& r, uint64_t file_size,
                                                     const GgufParseLimits& limits) {
    std::array<uint8_t, 4> magic{};
    HV_TRY_VOID(r.read_exact(magic.data(), 4));
    // The top byte is widened to unsigned before the shift, because a byte of 0x80 or more shifted
    // by 24 does not fit in a signed int.
    uint32_t magic_word = magic[0] | (magic[1] << 8) | (magic[2] << 16) | (static_cast<uint32_t>(magic[3]) << 24);
    if (magic_word != kGgufMagic) return std::unexpected(GgufError::invalid_magic(magic));

    GgufModel m;
    HV_TRY(version, r.read_u32());
    // Both accepted versions go through the same layout below, with 64-bit counts and string
    // lengths.
    if (version != 2 && version != 3) return std::unexpected(GgufError::unsupported_version(version));
    m.version = version;

    HV_TRY(tensor_count, r.read_u64());
    if (tensor_count > limits.max_tensor_count)
        return std::unexpected(GgufError::size_limit_exceeded("tensor_count", tensor_count, limits.max_tensor_count));
    HV_TRY(kv_count, r.read_u64());
    if (kv_count > limits.max_metadata_kv_count)
        return std::unexpected(
            GgufError::size_limit_exceeded("metadata_kv_count", kv_count, limits.max_metadata_kv_count));
    m.tensor_count = tensor_count;
    m.metadata_kv_count = kv_count;

    // Stays in force when the alignment key is missing or does not hold a non-negative integer.
    m.alignment = 32;
    for (uint64_t i = 0; i < kv_count; ++i) {
        HV_TRY(key, read_gguf_string_bounded(r, limits.max_string_len));
        HV_TRY(type, r.read_u32());
        if (type > kGgufValueTypeMax) return std::unexpected(GgufError::unknown_value_type(type));
        HV_TRY(value, read_gguf_value(r, type, limits, 0));
        // Looked at before the value is moved into the map. Any integer width is accepted, and a
        // value of another type is stored but leaves the alignment alone.
        if (key == "general.alignment") {
            if (auto a = value.unsigned_reading()) {
                // Clearing the lowest set bit leaves zero only for a power of two: 64 & 63 is 0,
                // but 48 & 47 is 32, so 48 is refused.
                if (*a == 0 || (*a & (*a - 1)) != 0) return std::unexpected(GgufError::invalid_alignment(*a));
                m.alignment = *a;
            }
        }
        // When a key occurs twice, the later value replaces the earlier one.
        m.metadata.insert_or_assign(std::move(key), std::move(value));
    }

    const uint64_t reserve = std::min(tensor_count, kMaxReservedTensors);
    m.tensors.reserve(reserve);
    m.tensor_index.reserve(reserve);
    for (uint64_t i = 0; i < tensor_count; ++i) {
        GgufTensorInfo t;
        HV_TRY(name, read_gguf_string_bounded(r, limits.max_string_len));
        t.name = std::move(name);
        HV_TRY(n_dims, r.read_u32());
        // Must come before the narrowing and the loop: 260 would narrow to 4, and a fifth
        // dimension would write past the end of dims.
        if (n_dims < 1 || n_dims > 4)
            return std::unexpected(GgufError::invalid_dimensions(t.name, "n_dims must be in 1..=4"));
        t.n_dims = static_cast<uint8_t>(n_dims);
        for (uint32_t d = 0; d < n_dims; ++d) {
            HV_TRY(dim, r.read_u64());
            t.dims[d] = dim;
        }
        HV_TRY(type_id, r.read_u32());
        auto type = ggml_type_from_id(type_id);
        if (!type) return std::unexpected(GgufError::unknown_ggml_type(type_id));
        t.ggml_type = *type;
        HV_TRY(offset, r.read_u64());
        t.offset = offset;
        HV_TRY(bytes, tensor_byte_size(t.ggml_type, t.name, t.dims, n_dims));
        t.byte_size = bytes;
        if (m.tensor_index.contains(t.name)) return std::unexpected(GgufError::duplicate_tensor_name(t.name));
        // The index entry is the position the tensor is about to take, so this runs before
        // push_back. It also copies the name, which the move on the next line takes away.
        m.tensor_index.emplace(t.name, m.tensors.size());
        m.tensors.push_back(std::move(t));
    }

    // The reader now stands just behind the last table entry. The alignment is final only here,
    // since its key may appear anywhere in the metadata.
    HV_TRY(data_offset, align_tensor_data_offset(r.position(), m.alignment));
    m.tensor_data_offset = data_offset;

    // Points into m.tensors, which no longer grows, so the pointer stays valid until the error is
    // built.
    const GgufTensorInfo* first_past_end = nullptr;
    uint64_t needed_size = 0;  // where the last tensor ends: the size a complete file has
    for (auto& t : m.tensors) {
        if (__builtin_add_overflow(t.offset, data_offset, &t.abs_offset))
            return std::unexpected(GgufError::integer_overflow("tensor absolute offset"));
        // The loop carries on after the first tensor that runs past the end, so that needed_size
        // covers the whole table. With data at 128, a tensor at offset 64 with 100 bytes ends at
        // 292. An overflow in a later tensor is therefore reported ahead of an earlier bounds
        // fault.
        if (limits.check_tensor_bounds) {
            uint64_t end;
            if (__builtin_add_overflow(t.abs_offset, t.byte_size, &end))
                return std::unexpected(GgufError::integer_overflow("tensor end offset"));
            needed_size = std::max(needed_size, end);
            if (end > file_size && !first_past_end) first_past_end = &t;
        }
    }
    if (first_past_end) {
        const GgufTensorInfo& t = *first_past_end;
        return std::unexpected(
            GgufError::invalid_tensor_bounds(t.name, t.abs_offset, t.byte_size, file_size, needed_size));
    }

    m.file_size = file_size;
    return m;
}

// The returned pointer refers into this model's own vector and is valid only as long as that model
// lives. The lookup depends on tensor_index holding current positions, so reordering tensors would
// break it.
const GgufTensorInfo* GgufModel::find_tensor(const std::string& name) const {
    auto it = tensor_index.find(name);
    return it == tensor_index.end() ? nullptr : &tensors[it->second];
}

const GgufValue* GgufModel::find_metadata(const std::string& key) const {
    auto it = metadata.find(key);
    return it == metadata.end() ? nullptr : &it->second;
}

const std::string* GgufModel::find_string(const std::string& key) const {
    const GgufValue* v = find_metadata(key);
    return v ? v->as_string() : nullptr;
}

std::optional<uint32_t> GgufModel::find_u32(const std::string& key) const {
    const GgufValue* v = find_metadata(key);
    return v ? v->as_u32() : std::nullopt;
}

std::optional<float> GgufModel::find_f32(const std::string& key) const {
    const GgufValue* v = find_metadata(key);
    return v ? v->as_f32() : std::nullopt;
}

// Accepts only a stored Bool; an integer 1 under the key gives nothing.
std::optional<bool> GgufModel::find_bool(const std::string& key) const {
    const GgufValue* v = find_metadata(key);
    const bool* b = v ? v->get<bool>() : nullptr;
    return b ? std::optional<bool>(*b) : std::nullopt;
}

}  // namespace halvoren
