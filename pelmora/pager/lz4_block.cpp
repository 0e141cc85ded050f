/*
 * Compresses pages as LZ4 blocks and restores them. On the way out, a page is compressed and put
 * behind a 4-byte envelope of marker, method and page size, or returned unchanged when that would
 * not leave the page's reserve free. On the way back, the envelope decides whether the bytes are
 * decoded or returned as they are. The decoder checks lengths and offsets against its input and
 * the expected size before copying.
 */
#include "pelmora/pager/lz4_block.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "pelmora/pager/db_header.h"

namespace pelmora {

namespace {

// Tied to the shift in slot_of: 32 - 21 leaves 11 bits, so slots run from 0 to 2047. Change both
// together.
constexpr size_t kHashSlots = 2048;

uint32_t slot_of(const std::byte* p) { return (load_u32(p) * 0x9E3779B1u) >> 21; }

// Writes the part of a length that did not fit in the token's four bits. A byte below 255 ends the
// run, so 300 becomes 255, 45 and exactly 255 becomes 255, 0; the final zero must not be dropped.
void put_length_bytes(std::vector<std::byte>& out, size_t rest) {
    while (rest >= 255) {
        out.push_back(std::byte{255});
        rest -= 255;
    }
    out.push_back(std::byte(rest));
}

// A match_len of 0 marks the closing sequence, which has literals only; otherwise it must be at
// least 4, as the format stores it less 4. For example, 20 literals and a match of 10 give token
// 0xF6, a length byte 5, the literals and the two offset bytes.
void emit_sequence(std::vector<std::byte>& out, std::span<const std::byte> literals, size_t offset, size_t match_len) {
    size_t lit = literals.size();
    size_t ml = match_len ? match_len - 4 : 0;
    uint8_t token = static_cast<uint8_t>((lit >= 15 ? 15 : lit) << 4);
    if (match_len) token |= static_cast<uint8_t>(ml >= 15 ? 15 : ml);
    out.push_back(std::byte{token});
    if (lit >= 15) put_length_bytes(out, lit - 15);
    out.insert(out.end(), literals.begin(), literals.end());
    if (!match_len) return;
    out.push_back(std::byte(offset & 0xff));
    out.push_back(std::byte(offset >> 8));
    if (ml >= 15) put_length_bytes(out, ml - 15);
}

}  // namespace

std::vector<std::byte> lz4_compress_block(std::span<const std::byte> in) {
    std::vector<std::byte> out;
    out.reserve(in.size() + in.size() / 255 + 16);
    // Pages are at most 32 KiB, so 16-bit positions would do; 32-bit ones keep longer
    // inputs correct as well (offsets beyond 65535 are simply not taken as matches).
    std::array<uint32_t, kHashSlots> table{};
    const size_t n = in.size();
    // No match starts in the last 12 bytes, which also keeps the four-byte loads inside the input.
    // Inputs of 12 bytes or fewer become one literal run.
    const size_t limit = n > 12 ? n - 12 : 0;
    size_t anchor = 0;
    size_t i = 0;
    while (i < limit) {
        uint32_t slot = slot_of(&in[i]);
        size_t cand = table[slot];
        table[slot] = static_cast<uint32_t>(i);
        // An unused slot holds 0 and so looks like position 0, and different bytes can share a
        // slot; comparing the four bytes rules out both false matches.
        if (cand < i && i - cand <= 65535 && load_u32(&in[cand]) == load_u32(&in[i])) {
            size_t len = 4;
            while (i + len < n && in[cand + len] == in[i + len]) ++len;
            emit_sequence(out, in.subspan(anchor, i - anchor), i - cand, len);
            size_t end = i + len;
            // Positions inside a match are skipped by the scan, so one near its end is entered by
            // hand to let later data refer to it.
            if (end < limit) table[slot_of(&in[end - 2])] = static_cast<uint32_t>(end - 2);
            anchor = i = end;
            continue;
        }
        ++i;
    }
    emit_sequence(out, in.subspan(anchor), 0, 0);
    return out;
}

DbResult<std::vector<std::byte>> lz4_decompress_block(std::span<const std::byte> in, size_t expected) {
    std::vector<std::byte> out;
    out.reserve(expected);
    size_t ip = 0;
    const size_t n = in.size();
    // Stops once the expected size is reached, so bytes after the block are not read. Input that
    // ends early can give a shorter result, which the caller must check.
    while (ip < n && out.size() < expected) {
        uint8_t token = std::to_integer<uint8_t>(in[ip++]);
        size_t lit = token >> 4;
        if (lit == 15) {
            while (ip < n) {
                uint8_t b = std::to_integer<uint8_t>(in[ip++]);
                lit += b;
                if (b != 255) break;
            }
        }
        // Compared with what remains, not by adding to ip, so a huge length cannot wrap around.
        // Input that ended inside the length bytes is refused here too, as no bytes are left for
        // the literals.
        if (lit > n - ip || lit > expected - out.size()) {
            return std::unexpected(DbError::corrupted("LZ4 literal run out of bounds"));
        }
        out.insert(out.end(), in.begin() + ip, in.begin() + ip + lit);
        ip += lit;
        // The closing sequence has no match part, so running out here is a normal end.
        if (ip >= n || out.size() >= expected) break;

        if (n - ip < 2) return std::unexpected(DbError::corrupted("LZ4 match offset truncated"));
        size_t offset = load_u16(&in[ip]);
        ip += 2;
        if (offset == 0 || offset > out.size()) {
            return std::unexpected(DbError::corrupted(
                fmt::format("LZ4 invalid back-reference offset: {} (current out len: {})", offset, out.size())));
        }
        size_t len = (token & 0x0f) + 4;
        // A low nibble of 15 means more length bytes follow: with 255 and 3 the length is 15 + 4 +
        // 255 + 3 = 277.
        if ((token & 0x0f) == 15) {
            while (ip < n) {
                uint8_t b = std::to_integer<uint8_t>(in[ip++]);
                len += b;
                if (b != 255) break;
            }
        }
        if (len > expected - out.size()) {
            return std::unexpected(DbError::corrupted("LZ4 match exceeds declared output size"));
        }
        // Byte by byte: an overlapping match repeats its pattern.
        size_t from = out.size() - offset;
        // With "ab" decoded, offset 2 and length 6 give "abababab": from the third byte on, the
        // loop reads bytes it has just added, which a single block copy would not do.
        for (size_t k = 0; k < len; ++k) out.push_back(out[from + k]);
    }
    return out;
}

std::vector<std::byte> compress_page(std::span<const std::byte> page) {
    auto block = lz4_compress_block(page);
    size_t room = page.size() >= kPageReserve ? page.size() - kPageReserve : 0;
    // For a 4096-byte page room is 4056, so a block of up to 4052 bytes is accepted.
    if (block.size() + 4 > room) return std::vector<std::byte>(page.begin(), page.end());
    std::vector<std::byte> env(4 + block.size());
    env[0] = kEnvelopeMarker;
    env[1] = std::byte{1};
    // The size field has 16 bits, enough for the largest valid page, 32768. decompress_page
    // compares it with its own page size to recognise an envelope.
    store_u16(&env[2], static_cast<uint16_t>(page.size()));
    std::memcpy(env.data() + 4, block.data(), block.size());
    return env;
}

DbResult<std::vector<std::byte>> decompress_page(std::span<const std::byte> stored, uint32_t page_size) {
    if (stored.size() < 4) return std::vector<std::byte>(stored.begin(), stored.end());
    if (stored[0] == kEnvelopeMarker && load_u16(&stored[2]) == page_size) {
        uint8_t method = std::to_integer<uint8_t>(stored[1]);
        // Method 0 carries its content uncompressed; compress_page writes only method 1.
        if (method == 0) return std::vector<std::byte>(stored.begin() + 4, stored.end());
        if (method == 1) {
            auto out = lz4_decompress_block(stored.subspan(4), page_size);
            if (!out) return std::unexpected(out.error());
            // The decoder accepts short output, so a block that ended early is caught here.
            if (out->size() != page_size) return std::unexpected(DbError::corrupted("Compressed page length mismatch"));
            return out;
        }
    }
    // Reached without a matching marker and size, or with another method number: the bytes are
    // taken as a page stored plainly.
    return std::vector<std::byte>(stored.begin(), stored.end());
}

}  // namespace pelmora
