// The database file header (first 100 bytes of page 1) and B-tree page headers.
//
// Geometry: pages numbered from 1, page n at (n - 1) * page_size, page 0 = no page, the last
// 40 bytes of every page free of content. All integers little-endian. The header checksum is
// CRC-32 over bytes 0..43 only; the flags, salt and key check value are not covered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "pelmora/error/db_error.h"

namespace pelmora {

inline constexpr size_t kDbHeaderSize = 100;
inline constexpr size_t kPageReserve = 40;  // tail of every page kept free (nonce and tag)
inline constexpr std::array<std::byte, 8> kDbMagic = {std::byte{'P'}, std::byte{'E'}, std::byte{'L'},
                                                      std::byte{'M'}, std::byte{'O'}, std::byte{'R'},
                                                      std::byte{'A'}, std::byte{0}};

struct DbHeader {
    std::array<std::byte, 8> magic = kDbMagic;
    uint16_t page_size = 4096;
    uint16_t version = 1;
    uint32_t commit_seq = 0;
    uint32_t page_count = 1;
    uint32_t freelist_head = 0;
    uint32_t free_page_count = 0;
    uint32_t schema_counter = 0;
    uint32_t reserved_32 = 0;
    uint32_t vector_snapshot_root = 0;
    uint32_t reserved_40 = 0;
    uint32_t checksum = 0;
    uint8_t encrypted = 0;
    std::array<std::byte, 16> key_salt{};
    std::array<std::byte, 16> key_check{};
    uint8_t compressed = 0;

    // The 100 stored bytes with the checksum recomputed; bytes 82..99 zero.
    [[nodiscard]] std::array<std::byte, kDbHeaderSize> to_bytes() const;

    friend bool operator==(const DbHeader&, const DbHeader&) = default;
};

// Checks, in order: length, magic, page size, checksum, version.
[[nodiscard]] DbResult<DbHeader> parse_db_header(std::span<const std::byte> bytes);
[[nodiscard]] uint32_t db_header_checksum(const DbHeader& header);
[[nodiscard]] bool is_valid_page_size(uint32_t page_size);

struct PageHeader {
    uint8_t kind = 0;
    uint8_t flags = 0;
    uint16_t cell_count = 0;
    uint16_t content_start = 0;
    uint16_t fragment_count = 0;
    std::optional<uint32_t> right_child;  // kinds 1 and 3 only

    friend bool operator==(const PageHeader&, const PageHeader&) = default;
};

// `bytes` starts at the page header (offset 100 on page 1).
[[nodiscard]] DbResult<PageHeader> parse_page_header(std::span<const std::byte> bytes);

// Little-endian helpers shared by the storage code.
[[nodiscard]] inline uint16_t load_u16(const std::byte* p) {
    return static_cast<uint16_t>(std::to_integer<uint16_t>(p[0]) | (std::to_integer<uint16_t>(p[1]) << 8));
}
[[nodiscard]] inline uint32_t load_u32(const std::byte* p) {
    return std::to_integer<uint32_t>(p[0]) | (std::to_integer<uint32_t>(p[1]) << 8) |
           (std::to_integer<uint32_t>(p[2]) << 16) | (std::to_integer<uint32_t>(p[3]) << 24);
}
inline void store_u16(std::byte* p, uint16_t v) {
    p[0] = std::byte(v & 0xff);
    p[1] = std::byte(v >> 8);
}
inline void store_u32(std::byte* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::byte((v >> (8 * i)) & 0xff);
}

}  // namespace pelmora
