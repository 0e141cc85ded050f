/*
 * Converts 64-bit values to and from their variable-length form: varint_append encodes through a
 * stack buffer, varint_encode sizes shorter outputs with varint_len, and varint_decode_long
 * rebuilds the value byte by byte, reporting a truncated span as corruption.
 */
#include "pelmora/btree/varint.h"

namespace pelmora {

size_t varint_len(uint64_t value) {
    if (value >= (uint64_t{1} << 56)) return 9;
    size_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

size_t varint_encode(uint64_t value, std::array<uint8_t, 9>& out) {
    if (value >= (uint64_t{1} << 56)) {
        // Bits 63..8 in eight 7-bit groups, then the low byte whole.
        out[8] = static_cast<uint8_t>(value & 0xff);
        uint64_t high = value >> 8;
        for (int i = 7; i >= 0; --i) {
            out[i] = static_cast<uint8_t>(0x80 | (high & 0x7f));
            high >>= 7;
        }
        return 9;
    }
    size_t n = varint_len(value);
    // Fills from the last byte backwards, because the low bits come off first: 300 puts 0x2c at
    // index 1, then 2 with the continuation bit, 0x82, at index 0.
    for (size_t i = n; i-- > 0;) {
        out[i] = static_cast<uint8_t>((value & 0x7f) | (i + 1 < n ? 0x80 : 0));
        value >>= 7;
    }
    return n;
}

void varint_append(uint64_t value, Bytes& out) {
    std::array<uint8_t, 9> buf;
    size_t n = varint_encode(value, buf);
    out.insert(out.end(), buf.begin(), buf.begin() + n);
}

DbResult<std::pair<uint64_t, size_t>> varint_decode_long(std::span<const uint8_t> s) {
    if (s.empty()) return std::unexpected(DbError::corrupted("Unexpected EOF decoding varint"));
    uint64_t value = s[0] & 0x7f;
    for (size_t i = 1; i <= 7; ++i) {
        if ((s[i - 1] & 0x80) == 0) return std::pair{value, i};
        // Tested before s[i] is read: the previous byte promised another one, so ending here means
        // truncated input.
        if (i == s.size()) return std::unexpected(DbError::corrupted("Unterminated varint sequence"));
        value = (value << 7) | (s[i] & 0x7f);
    }
    if ((s[7] & 0x80) == 0) return std::pair{value, size_t{8}};
    if (s.size() == 8) return std::unexpected(DbError::corrupted("Unterminated varint sequence"));
    value = (value << 8) | s[8];
    return std::pair{value, size_t{9}};
}

}  // namespace pelmora
