// The byte-level primitives of the memory store's own binary formats (the memory entry
// record and the memory index cache): little-endian values with no padding, u32 length
// prefixes, 0/1 tag bytes, and element counts checked against the bytes left before any
// list is allocated.
//
// Writers append to a buffer the caller owns and drops whole on any failure. Readers take
// one value from a BinaryCursor and never touch a byte outside its payload; a failed read
// may have advanced the cursor, so the caller stops at the first error. Field names are
// used only in the failure texts; every failure is DbError::Corrupted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/error/db_error.h"

namespace pelmora {

using BinaryBuffer = std::vector<uint8_t>;

struct BinaryCursor {
    std::span<const uint8_t> payload;
    size_t pos = 0;

    [[nodiscard]] size_t remaining() const { return pos >= payload.size() ? 0 : payload.size() - pos; }
};

void binary_write_u32(BinaryBuffer& out, uint32_t value);
void binary_write_u64(BinaryBuffer& out, uint64_t value);
void binary_write_f32(BinaryBuffer& out, float value);
[[nodiscard]] DbResult<void> binary_write_len(BinaryBuffer& out, size_t value, std::string_view field);
[[nodiscard]] DbResult<void> binary_write_bytes(BinaryBuffer& out, std::span<const uint8_t> bytes,
                                                std::string_view field);
[[nodiscard]] DbResult<void> binary_write_bytes(BinaryBuffer& out, std::string_view text, std::string_view field);
[[nodiscard]] DbResult<void> binary_write_opt_bytes(BinaryBuffer& out, std::optional<std::string_view> text,
                                                    std::string_view field);
void binary_write_opt_u64(BinaryBuffer& out, std::optional<uint64_t> value);
[[nodiscard]] DbResult<void> binary_write_f32_vec(BinaryBuffer& out, std::span<const float> values,
                                                  std::string_view field);

// Its truncation text always names "metric".
[[nodiscard]] DbResult<uint8_t> binary_read_u8(BinaryCursor& cur);
[[nodiscard]] DbResult<uint32_t> binary_read_u32(BinaryCursor& cur, std::string_view field);
[[nodiscard]] DbResult<uint64_t> binary_read_u64(BinaryCursor& cur, std::string_view field);
[[nodiscard]] DbResult<bool> binary_read_bool(BinaryCursor& cur, std::string_view field);
// A u32 count that the bytes left could hold at `element_size` bytes (at least 1) each.
[[nodiscard]] DbResult<uint32_t> binary_read_count(BinaryCursor& cur, size_t element_size, std::string_view field);
[[nodiscard]] DbResult<std::vector<float>> binary_read_f32_vec(BinaryCursor& cur, std::string_view field);
[[nodiscard]] DbResult<std::string> binary_read_string(BinaryCursor& cur, std::string_view field);
[[nodiscard]] DbResult<std::optional<std::string>> binary_read_opt_string(BinaryCursor& cur, std::string_view field);
// The same reads as views of the payload, for a caller that copies the bytes where it wants
// them; they check and fail exactly as the owning reads do.
[[nodiscard]] DbResult<std::string_view> binary_read_text(BinaryCursor& cur, std::string_view field);
[[nodiscard]] DbResult<std::optional<std::string_view>> binary_read_opt_text(BinaryCursor& cur, std::string_view field);
// The little-endian bytes of an f32 vector (4 a component), as binary_read_f32_vec reads it.
[[nodiscard]] DbResult<std::span<const uint8_t>> binary_read_f32_view(BinaryCursor& cur, std::string_view field);
[[nodiscard]] DbResult<std::optional<uint64_t>> binary_read_opt_u64(BinaryCursor& cur, std::string_view field);
// A view of the next n bytes; its truncation text always names "quantized_bytes".
[[nodiscard]] DbResult<std::span<const uint8_t>> binary_read_bytes(BinaryCursor& cur, size_t n);
[[nodiscard]] DbResult<void> binary_read_finish(size_t payload_len, size_t pos, std::string_view record);

}  // namespace pelmora
