/*
 * Turns the database file header into its stored bytes and back, and reads the short header in
 * front of each B-tree page. Writing and parsing use the same fixed offsets, so a field moved in
 * one must move in the other. Parsing refuses bad input with an error before any field reaches the
 * caller. Nothing here does I/O or keeps state between calls.
 */
#include "pelmora/pager/db_header.h"

#include <cstring>

#include <fmt/format.h>

#include "pelmora/crypto/crc32.h"

namespace pelmora {

// For example 4096 & 4095 is 0 and passes, while 6144 & 6143 leaves 4096 and is refused.
bool is_valid_page_size(uint32_t page_size) {
    // A power of two whose high byte is at least 2: 512 to 32768 in the 16-bit field.
    return page_size >= 512 && page_size <= 32768 && (page_size & (page_size - 1)) == 0;
}

std::array<std::byte, kDbHeaderSize> DbHeader::to_bytes() const {
    std::array<std::byte, kDbHeaderSize> b{};
    std::memcpy(b.data(), magic.data(), 8);
    store_u16(&b[8], page_size);
    store_u16(&b[10], version);
    store_u32(&b[12], commit_seq);
    store_u32(&b[16], page_count);
    store_u32(&b[20], freelist_head);
    store_u32(&b[24], free_page_count);
    store_u32(&b[28], schema_counter);
    store_u32(&b[32], reserved_32);
    store_u32(&b[36], vector_snapshot_root);
    store_u32(&b[40], reserved_40);
    // Must come after the stores to bytes 0..43, since it sums what they wrote. The struct's own
    // checksum field is ignored, so a changed header needs no update before it is stored.
    store_u32(&b[44], crc32_dispatch(std::span(b.data(), 44)));
    b[48] = std::byte{encrypted};
    std::memcpy(&b[49], key_salt.data(), 16);
    std::memcpy(&b[65], key_check.data(), 16);
    b[81] = std::byte{compressed};
    return b;
}

uint32_t db_header_checksum(const DbHeader& header) {
    auto b = header.to_bytes();
    return load_u32(&b[44]);
}

DbResult<DbHeader> parse_db_header(std::span<const std::byte> bytes) {
    if (bytes.size() < kDbHeaderSize) return std::unexpected(DbError::corrupted("Slice is smaller than 100-byte header"));
    const std::byte* b = bytes.data();
    if (std::memcmp(b, kDbMagic.data(), 8) != 0) return std::unexpected(DbError::invalid_magic());
    DbHeader h;
    h.page_size = load_u16(b + 8);
    if (!is_valid_page_size(h.page_size)) return std::unexpected(DbError::invalid_page_size(h.page_size));
    // Checked before the version, so a damaged version field is reported as a checksum mismatch
    // and not as an unsupported version.
    uint32_t computed = crc32_dispatch(bytes.first(44));
    uint32_t stored = load_u32(b + 44);
    if (computed != stored) return std::unexpected(DbError::checksum_mismatch(1, computed, stored));
    h.version = load_u16(b + 10);
    if (h.version != 1) return std::unexpected(DbError::unsupported_version(h.version));
    h.commit_seq = load_u32(b + 12);
    h.page_count = load_u32(b + 16);
    h.freelist_head = load_u32(b + 20);
    h.free_page_count = load_u32(b + 24);
    h.schema_counter = load_u32(b + 28);
    h.reserved_32 = load_u32(b + 32);
    h.vector_snapshot_root = load_u32(b + 36);
    h.reserved_40 = load_u32(b + 40);
    // Kept because the defaulted equality compares it too: a header built in memory equals its
    // parsed copy only if its checksum was filled in, as with db_header_checksum.
    h.checksum = stored;
    h.encrypted = std::to_integer<uint8_t>(b[48]);
    std::memcpy(h.key_salt.data(), b + 49, 16);
    std::memcpy(h.key_check.data(), b + 65, 16);
    h.compressed = std::to_integer<uint8_t>(b[81]);
    return h;
}

DbResult<PageHeader> parse_page_header(std::span<const std::byte> bytes) {
    if (bytes.size() < 8) return std::unexpected(DbError::corrupted("Page header slice too short (<8 bytes)"));
    PageHeader h;
    h.kind = std::to_integer<uint8_t>(bytes[0]);
    if (h.kind == 0 || h.kind > 7) return std::unexpected(DbError::corrupted(fmt::format("Unknown page type: {:#x}", h.kind)));
    h.flags = std::to_integer<uint8_t>(bytes[1]);
    h.cell_count = load_u16(&bytes[2]);
    h.content_start = load_u16(&bytes[4]);
    h.fragment_count = load_u16(&bytes[6]);
    // These two kinds have a 12-byte header ending in a child page number; for the others
    // right_child stays empty and 8 bytes are enough.
    if (h.kind == 1 || h.kind == 3) {
        if (bytes.size() < 12) return std::unexpected(DbError::corrupted("Interior page header too short (<12 bytes)"));
        h.right_child = load_u32(&bytes[8]);
    }
    return h;
}

}  // namespace pelmora
