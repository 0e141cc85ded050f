/*
 * Pins the byte layout, the order of checks and the error texts of the database header and page
 * header parsers. The database header tests take the valid bytes from good_header and overwrite
 * fixed offsets. An edit below offset 44 breaks the stored checksum, so fix_checksum must run
 * after it for the parser to reach its later checks.
 */
#include "pelmora/pager/db_header.h"

#include <gtest/gtest.h>

#include "pelmora/crypto/crc32.h"

namespace pelmora {
namespace {

std::array<std::byte, kDbHeaderSize> good_header(uint16_t page_size = 4096) {
    DbHeader h;
    h.page_size = page_size;
    h.page_count = 7;
    h.commit_seq = 3;
    return h.to_bytes();
}

// The CRC covers bytes 0 to 43 and is stored right after them, so call this after the last edit in
// that range.
void fix_checksum(std::array<std::byte, kDbHeaderSize>& b) {
    store_u32(&b[44], crc32_dispatch(std::span<const std::byte>(b.data(), 44)));
}

TEST(DbHeader, CheckOrderAndTexts) {
    auto short_slice = good_header();
    EXPECT_EQ(parse_db_header(std::span(short_slice.data(), 99)).error().message(),
              "Database corrupted: Slice is smaller than 100-byte header");

    auto bad_magic = good_header();
    bad_magic[0] = std::byte{'X'};
    EXPECT_EQ(parse_db_header(bad_magic).error().kind(), DbError::Kind::InvalidMagic);

    // Wrong checksum and version 2: the checksum is reported first.
    auto both = good_header();
    store_u16(&both[10], 2);
    auto e = parse_db_header(both).error();
    EXPECT_EQ(e.kind(), DbError::Kind::ChecksumMismatch);
    EXPECT_EQ(e.number(0), 1u);
    EXPECT_EQ(e.number(2), load_u32(&both[44]));

    fix_checksum(both);
    e = parse_db_header(both).error();
    EXPECT_EQ(e.kind(), DbError::Kind::UnsupportedVersion);
    EXPECT_EQ(e.number(0), 2u);
}

TEST(DbHeader, PageSizes) {
    for (uint16_t ok : {512, 4096, 32768}) EXPECT_TRUE(parse_db_header(good_header(ok)).has_value()) << ok;
    // 1536 is a multiple of 512 but no power of two; 256 is a power of two below the smallest size
    // accepted above.
    for (uint16_t bad : {256, 0, 1000, 1536}) {
        auto b = good_header();
        store_u16(&b[8], bad);
        fix_checksum(b);
        auto e = parse_db_header(b).error();
        EXPECT_EQ(e.kind(), DbError::Kind::InvalidPageSize) << bad;
        EXPECT_EQ(e.number(0), bad);
    }
}

TEST(DbHeader, UncoveredBytesAndRoundTrip) {
    auto b = good_header();
    // These offsets lie past both the checksummed bytes and the checksum itself, so a change there
    // does not fail the parse.
    for (size_t off : {size_t(48), size_t(49), size_t(64), size_t(65), size_t(80), size_t(81)}) {
        auto c = b;
        c[off] ^= std::byte{0x5a};
        EXPECT_TRUE(parse_db_header(c).has_value()) << off;
    }
    DbHeader h;
    h.page_count = 42;
    h.schema_counter = 9;
    h.vector_snapshot_root = 5;
    h.encrypted = 1;
    h.key_salt[3] = std::byte{7};
    h.compressed = 1;
    h.checksum = 0xdeadbeef;  // ignored by to_bytes
    auto bytes = h.to_bytes();
    for (size_t i = 82; i < 100; ++i) EXPECT_EQ(bytes[i], std::byte{0});
    auto parsed = parse_db_header(bytes);
    ASSERT_TRUE(parsed);
    // h still holds 0xdeadbeef, so db_header_checksum must not depend on that field. Copying the
    // parsed value then lets the whole structs compare equal.
    EXPECT_EQ(parsed->checksum, db_header_checksum(h));
    h.checksum = parsed->checksum;
    EXPECT_EQ(*parsed, h);
}

TEST(PageHeader, Parse) {
    std::vector<std::byte> leaf(8, std::byte{0});
    leaf[0] = std::byte{2};
    store_u16(&leaf[2], 3);
    store_u16(&leaf[4], 4056);
    auto h = parse_page_header(leaf);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->cell_count, 3);
    EXPECT_EQ(h->content_start, 4056);
    EXPECT_FALSE(h->right_child);

    // An interior header needs 12 bytes, with the right child in the last four, so 11 fail here
    // while 8 suffice for a leaf.
    std::vector<std::byte> interior(12, std::byte{0});
    interior[0] = std::byte{1};
    store_u32(&interior[8], 77);
    EXPECT_EQ(parse_page_header(interior)->right_child, 77u);
    EXPECT_EQ(parse_page_header(std::span(interior.data(), 11)).error().message(),
              "Database corrupted: Interior page header too short (<12 bytes)");
    EXPECT_EQ(parse_page_header(std::span(leaf.data(), 7)).error().message(),
              "Database corrupted: Page header slice too short (<8 bytes)");

    struct Case { uint8_t kind; const char* text; };
    // The kind is printed as unpadded hex: 171 gives 0xab, 8 gives 0x8.
    for (auto c : {Case{0, "Unknown page type: 0x0"}, Case{8, "Unknown page type: 0x8"}, Case{171, "Unknown page type: 0xab"}}) {
        leaf[0] = std::byte{c.kind};
        EXPECT_EQ(parse_page_header(leaf).error().text(), c.text);
    }
}

}  // namespace
}  // namespace pelmora
