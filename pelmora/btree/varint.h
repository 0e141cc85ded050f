// Varint: unsigned 64-bit values in big-endian 7-bit groups with a continuation bit,
// 1 to 9 bytes; the ninth byte carries 8 full bits. The encoder writes the shortest form;
// the decoder also accepts leading 0x80 groups.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "pelmora/error/db_error.h"

namespace pelmora {

using Bytes = std::vector<uint8_t>;

// Writes the shortest encoding of `value` into `out`; returns the bytes written (1..9).
size_t varint_encode(uint64_t value, std::array<uint8_t, 9>& out);
// Encoded length of `value` (1..9).
[[nodiscard]] size_t varint_len(uint64_t value);
// Appends the encoding of `value` to `out`.
void varint_append(uint64_t value, Bytes& out);
// (value, bytes consumed) or Corrupted "Unexpected EOF decoding varint" /
// "Unterminated varint sequence".
[[nodiscard]] DbResult<std::pair<uint64_t, size_t>> varint_decode_long(std::span<const uint8_t> bytes);
[[nodiscard]] inline DbResult<std::pair<uint64_t, size_t>> varint_decode(std::span<const uint8_t> bytes) {
    // One to three bytes (keys below 2^21, lengths below 2^14), the common cases, without a call.
    if (!bytes.empty() && bytes[0] < 0x80) return std::pair{uint64_t{bytes[0]}, size_t{1}};
    if (bytes.size() >= 3) {
        const uint64_t high = bytes[0] & 0x7f;
        if (bytes[1] < 0x80) return std::pair{(high << 7) | bytes[1], size_t{2}};
        if (bytes[2] < 0x80) return std::pair{(high << 14) | (uint64_t{bytes[1] & 0x7fu} << 7) | bytes[2], size_t{3}};
    }
    return varint_decode_long(bytes);
}

}  // namespace pelmora
