/*
 * Writes and reads the fields of binary records: little-endian numbers, bytes and vectors behind a
 * u32 count, and optional values behind a one-byte 0/1 tag. Writers append to a BinaryBuffer;
 * readers check what remains in a BinaryCursor, then move its position past the field. Nothing in
 * the bytes tells which field comes next, so a record must be read in the order it was written.
 * Damaged input comes back as a Corrupted error, and binary_read_finish closes a record by
 * refusing leftover bytes.
 */
#include "pelmora/memory/binary_codec.h"

#include <bit>
#include <cstring>
#include <limits>

#include "platform/unicode.h"

namespace pelmora {

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// Meant for unsigned integers; floats are passed as their bits. On either kind of host 0x01020304
// goes out as 04 03 02 01.
template <typename T>
void put_le(BinaryBuffer& out, T value) {
    const size_t at = out.size();
    out.resize(at + sizeof(T));
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out.data() + at, &value, sizeof(T));
    } else {
        for (size_t i = 0; i < sizeof(T); ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Neither checks the length nor moves the cursor: the caller must have made sure that sizeof(T)
// bytes remain, and advances afterwards. Building the value by shifts makes it independent of host
// byte order and alignment.
template <typename T>
T get_le(const BinaryCursor& cur) {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(cur.payload[cur.pos + i]) << (8 * i);
    return v;
}

DbError truncated(std::string_view field) {
    return DbError::corrupted("Truncated binary payload reading " + std::string(field));
}

DbError bad_flag(uint8_t v, std::string_view field) {
    return DbError::corrupted("Invalid boolean flag " + std::to_string(v) + " for " + std::string(field));
}

DbError too_long(std::string_view field) {
    return DbError::corrupted(std::string(field) + " length exceeds u32::MAX");
}

// The 0/1 tag of an option or a flag.
DbResult<bool> read_tag(BinaryCursor& cur, std::string_view field) {
    if (cur.remaining() < 1) return std::unexpected(truncated(field));
    const uint8_t v = cur.payload[cur.pos];
    // The cursor moves before the value is judged, so after a bad flag it already stands past the
    // tag.
    cur.pos += 1;
    // Refusing anything above 1 gives each state a single encoding and catches a reader that is
    // out of step with the data.
    if (v > 1) return std::unexpected(bad_flag(v, field));
    return v == 1;
}

}  // namespace

void binary_write_u32(BinaryBuffer& out, uint32_t value) { put_le(out, value); }
void binary_write_u64(BinaryBuffer& out, uint64_t value) { put_le(out, value); }
void binary_write_f32(BinaryBuffer& out, float value) { put_le(out, std::bit_cast<uint32_t>(value)); }

DbResult<void> binary_write_len(BinaryBuffer& out, size_t value, std::string_view field) {
    // Checked before writing, so a refused length appends nothing.
    if (static_cast<uint64_t>(value) > kU32Max) return std::unexpected(too_long(field));
    put_le(out, static_cast<uint32_t>(value));
    return {};
}

DbResult<void> binary_write_bytes(BinaryBuffer& out, std::span<const uint8_t> bytes, std::string_view field) {
    if (auto r = binary_write_len(out, bytes.size(), field); !r) return r;
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
}

// The text is written as it stands, without a UTF-8 check, whereas binary_read_text refuses
// invalid UTF-8 when reading it back.
DbResult<void> binary_write_bytes(BinaryBuffer& out, std::string_view text, std::string_view field) {
    return binary_write_bytes(out, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), field);
}

// A missing text is the single byte 0. An empty one is 1 followed by a zero length, five bytes, so
// the two stay distinct.
DbResult<void> binary_write_opt_bytes(BinaryBuffer& out, std::optional<std::string_view> text,
                                      std::string_view field) {
    if (!text) {
        out.push_back(0);
        return {};
    }
    // Checked before the tag goes out, so a refused value appends nothing.
    if (static_cast<uint64_t>(text->size()) > kU32Max) return std::unexpected(too_long(field));
    out.push_back(1);
    return binary_write_bytes(out, *text, field);
}

// Takes one byte when empty and nine with a value, so the fields after it have no fixed offset.
void binary_write_opt_u64(BinaryBuffer& out, std::optional<uint64_t> value) {
    if (!value) {
        out.push_back(0);
        return;
    }
    out.push_back(1);
    put_le(out, *value);
}

// The prefix counts floats, not bytes: three values write a 3 and then 12 bytes.
DbResult<void> binary_write_f32_vec(BinaryBuffer& out, std::span<const float> values, std::string_view field) {
    if (auto r = binary_write_len(out, values.size(), field); !r) return r;
    if constexpr (std::endian::native == std::endian::little) {
        const size_t at = out.size();
        out.resize(at + 4 * values.size());
        // An empty span may have a null data pointer, which memcpy must not be given.
        if (!values.empty()) std::memcpy(out.data() + at, values.data(), 4 * values.size());
    } else {
        for (float v : values) binary_write_f32(out, v);
    }
    return {};
}

DbResult<uint8_t> binary_read_u8(BinaryCursor& cur) {
    // There is no field parameter, so a missing byte is always reported under the name "metric".
    if (cur.remaining() < 1) return std::unexpected(truncated("metric"));
    return cur.payload[cur.pos++];
}

DbResult<uint32_t> binary_read_u32(BinaryCursor& cur, std::string_view field) {
    // On truncation the cursor stays where it was.
    if (cur.remaining() < 4) return std::unexpected(truncated(field));
    const auto v = get_le<uint32_t>(cur);
    cur.pos += 4;
    return v;
}

DbResult<uint64_t> binary_read_u64(BinaryCursor& cur, std::string_view field) {
    if (cur.remaining() < 8) return std::unexpected(truncated(field));
    const auto v = get_le<uint64_t>(cur);
    cur.pos += 8;
    return v;
}

DbResult<bool> binary_read_bool(BinaryCursor& cur, std::string_view field) { return read_tag(cur, field); }

// Reads a count and refuses it when that many elements of at least element_size bytes cannot
// follow, so a damaged count fails before a caller allocates for it. With 10 bytes left and a size
// of 4, two fit and a count of 3 is refused.
DbResult<uint32_t> binary_read_count(BinaryCursor& cur, size_t element_size, std::string_view field) {
    auto count = binary_read_u32(cur, field);
    if (!count) return count;
    // Dividing instead of multiplying the count cannot overflow. A size of 0 is taken as 1, which
    // avoids dividing by zero and still bounds the count.
    const size_t fits = cur.remaining() / (element_size == 0 ? 1 : element_size);
    if (fits < *count) {
        return std::unexpected(DbError::corrupted("Invalid count " + std::to_string(*count) + " for " +
                                                  std::string(field) + " exceeds remaining payload"));
    }
    return count;
}

DbResult<std::vector<float>> binary_read_f32_vec(BinaryCursor& cur, std::string_view field) {
    auto count = binary_read_count(cur, 4, field);
    if (!count) return std::unexpected(count.error());
    // The count was checked against the bytes left, so every component is there.
    std::vector<float> out(*count);
    if constexpr (std::endian::native == std::endian::little) {
        // Copying bytes, rather than reading through a float pointer, works at any alignment of
        // the payload.
        if (*count > 0) std::memcpy(out.data(), cur.payload.data() + cur.pos, 4 * static_cast<size_t>(*count));
        cur.pos += 4 * static_cast<size_t>(*count);
    } else {
        for (float& x : out) {
            x = std::bit_cast<float>(get_le<uint32_t>(cur));
            cur.pos += 4;
        }
    }
    return out;
}

// The view points into the payload and is valid only as long as those bytes are;
// binary_read_string makes a copy that outlives them.
DbResult<std::string_view> binary_read_text(BinaryCursor& cur, std::string_view field) {
    auto len = binary_read_u32(cur, field);
    if (!len) return std::unexpected(len.error());
    // Comparing with what remains, instead of adding the length to the position, leaves no sum to
    // overflow.
    if (*len > cur.remaining()) return std::unexpected(truncated(field));
    const std::string_view text(reinterpret_cast<const char*>(cur.payload.data() + cur.pos), *len);
    cur.pos += *len;
    if (!platform::is_valid_utf8(text)) {
        return std::unexpected(DbError::corrupted("Invalid UTF-8 in " + std::string(field)));
    }
    return text;
}

DbResult<std::optional<std::string_view>> binary_read_opt_text(BinaryCursor& cur, std::string_view field) {
    auto present = read_tag(cur, field);
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::optional<std::string_view>{};
    auto text = binary_read_text(cur, field);
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string_view>(*text);
}

DbResult<std::string> binary_read_string(BinaryCursor& cur, std::string_view field) {
    auto text = binary_read_text(cur, field);
    if (!text) return std::unexpected(text.error());
    return std::string(*text);
}

DbResult<std::optional<std::string>> binary_read_opt_string(BinaryCursor& cur, std::string_view field) {
    auto text = binary_read_opt_text(cur, field);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<std::string>{};
    // The first star opens the result, the second the optional, which the line above has shown to
    // be present.
    return std::optional<std::string>(std::string(**text));
}

// Returns the raw little-endian bytes, four per float, without copying. They may be unaligned, so
// a caller must assemble each value and not cast the pointer.
DbResult<std::span<const uint8_t>> binary_read_f32_view(BinaryCursor& cur, std::string_view field) {
    auto count = binary_read_count(cur, 4, field);
    if (!count) return std::unexpected(count.error());
    // The count was checked against the bytes left, so every component is there.
    const size_t bytes = 4 * static_cast<size_t>(*count);
    auto view = cur.payload.subspan(cur.pos, bytes);
    cur.pos += bytes;
    return view;
}

DbResult<std::optional<uint64_t>> binary_read_opt_u64(BinaryCursor& cur, std::string_view field) {
    auto present = read_tag(cur, field);
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::optional<uint64_t>{};
    auto v = binary_read_u64(cur, field);
    if (!v) return std::unexpected(v.error());
    return std::optional<uint64_t>(*v);
}

// No length is stored for these bytes: n must come from the caller, and a shortfall is reported
// under a fixed field name.
DbResult<std::span<const uint8_t>> binary_read_bytes(BinaryCursor& cur, size_t n) {
    if (cur.remaining() < n) return std::unexpected(truncated("quantized_bytes"));
    auto view = cur.payload.subspan(cur.pos, n);
    cur.pos += n;
    return view;
}

DbResult<void> binary_read_finish(size_t payload_len, size_t pos, std::string_view record) {
    // A payload of 20 bytes read up to 16 fails with 4 trailing bytes, while an empty payload at
    // position 0 passes.
    if (pos >= payload_len) return {};
    return std::unexpected(DbError::corrupted("Trailing " + std::to_string(payload_len - pos) + " bytes in " +
                                              std::string(record)));
}

}  // namespace pelmora
