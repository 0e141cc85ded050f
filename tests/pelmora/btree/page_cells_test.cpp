/*
 * Pins the byte layout of B-tree pages and the functions that edit them in place. It starts with
 * varints, goes on to single leaf cells and page headers, then covers searching, inserting,
 * replacing, removing and repacking on whole pages, and ends with interior pages and the local
 * payload limit. Cell pointers grow upward from the header in key order while cell bytes grow
 * downward from a 40-byte reserved tail, and most expected numbers follow from that. A refused
 * edit has to leave the page bytes as they were, which several tests check against a snapshot.
 */
#include "pelmora/btree/page_cells.h"

#include <gtest/gtest.h>

#include <cstring>

namespace pelmora {
namespace {

Bytes hex(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}

std::string err(const DbError& e) { return e.text(); }

TEST(Varint, EncodesShortestFormsAndRoundTrips) {
    struct Case {
        uint64_t value;
        Bytes bytes;
    };
    // Seven bits go in each byte, highest group first, with the top bit set while more bytes
    // follow: 300 = 2 * 128 + 44 gives 0x82 0x2c. A ninth byte carries eight full bits, which is
    // how 64 bits fit in nine bytes.
    std::vector<Case> cases = {
        {0, hex({0x00})},
        {127, hex({0x7f})},
        {128, hex({0x81, 0x00})},
        {300, hex({0x82, 0x2c})},
        {16384, hex({0x81, 0x80, 0x00})},
        {UINT64_MAX, hex({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
    };
    for (const auto& c : cases) {
        std::array<uint8_t, 9> buf;
        size_t n = varint_encode(c.value, buf);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), c.bytes) << c.value;
    }
    // Walks both sides of each border where a value gains seven bits, since a wrong length would
    // show there first: 127 takes one byte and 128 takes two.
    for (int bits = 7; bits <= 63; bits += 7) {
        for (uint64_t v : {(uint64_t{1} << bits) - 1, uint64_t{1} << bits}) {
            std::array<uint8_t, 9> buf;
            size_t n = varint_encode(v, buf);
            EXPECT_EQ(n, varint_len(v));
            // The length is the bit width divided by seven, rounded up: 128 has 8 bits, so (8 + 6)
            // / 7 = 2. From 2^56 on it is fixed at nine, because the same formula would give 10
            // for 2^63. The | 1 keeps __builtin_clzll away from zero, for which it is undefined.
            EXPECT_EQ(n, v < (uint64_t{1} << 56) ? (64 - __builtin_clzll(v | 1) + 6) / 7 : 9u) << v;
            auto d = varint_decode(std::span<const uint8_t>(buf.data(), n));
            ASSERT_TRUE(d);
            EXPECT_EQ(d->first, v);
            EXPECT_EQ(d->second, n);
        }
    }
    std::array<uint8_t, 9> buf;
    EXPECT_EQ(varint_encode(uint64_t{1} << 56, buf), 9u);
    EXPECT_EQ(varint_encode((uint64_t{1} << 56) - 1, buf), 8u);
}

TEST(Varint, DecodeErrorsAndNonMinimalForms) {
    // Zero written in two bytes is accepted, and the returned length is the bytes consumed, not
    // the shortest length. A caller that steps by varint_len of the value would land one byte
    // early.
    auto d = varint_decode(hex({0x80, 0x00}));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->first, 0u);
    EXPECT_EQ(d->second, 2u);
    EXPECT_EQ(err(varint_decode(hex({0x80})).error()), "Unterminated varint sequence");
    EXPECT_EQ(err(varint_decode(Bytes{}).error()), "Unexpected EOF decoding varint");
    // Eight continuation bytes still need a ninth, which would end the varint whatever its top
    // bit.
    EXPECT_EQ(err(varint_decode(Bytes(8, 0xff)).error()), "Unterminated varint sequence");
}

// The inline forms of one to three bytes read what the full decoder reads, non-minimal
// forms and a following byte included.
TEST(Varint, ShortFormsMatchTheFullDecoder) {
    // Counts the decodes that succeeded, so two decoders that both refuse everything can't pass.
    size_t checked = 0;
    for (unsigned b0 = 0; b0 < 256; ++b0)
        for (unsigned b1 = 0; b1 < 256; ++b1)
            for (unsigned b2 = 0; b2 < 256; ++b2) {
                const std::array<uint8_t, 4> bytes = {uint8_t(b0), uint8_t(b1), uint8_t(b2), 0x05};
                // With three bytes the input ends right after the tested prefix; with four, 0x05
                // follows, so a prefix of three continuation bytes ends there and decodes.
                for (size_t n : {size_t{3}, size_t{4}}) {
                    const std::span<const uint8_t> s(bytes.data(), n);
                    auto fast = varint_decode(s);
                    auto full = varint_decode_long(s);
                    ASSERT_EQ(fast.has_value(), full.has_value()) << b0 << " " << b1 << " " << b2;
                    if (fast) {
                        ASSERT_EQ(*fast, *full) << b0 << " " << b1 << " " << b2;
                        ++checked;
                    }
                }
            }
    EXPECT_EQ(checked, size_t{2} * 256 * 256 * 256 - 128 * 128 * 128);  // three continuation bytes, nothing after
}

TEST(LeafCellCodec, LayoutAndTruncation) {
    // A cell is the payload length, the row id, the payload and a four-byte overflow page, lowest
    // byte first. The page field is present even without overflow, where it holds 0, so an empty
    // cell takes 6 bytes.
    LeafCell empty{5, {}, std::nullopt};
    EXPECT_EQ(encode_leaf_cell(empty), hex({0x00, 0x05, 0, 0, 0, 0}));
    LeafCell spilled{300, hex({1, 2, 3}), 9};
    Bytes enc = encode_leaf_cell(spilled);
    EXPECT_EQ(enc, hex({0x03, 0x82, 0x2c, 1, 2, 3, 9, 0, 0, 0}));
    auto back = parse_leaf_cell(enc);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, spilled);
    EXPECT_FALSE(parse_leaf_cell(encode_leaf_cell(empty))->overflow_page.has_value());
    // One byte short cuts into the overflow pointer while the payload is still whole.
    enc.pop_back();
    EXPECT_EQ(err(parse_leaf_cell(enc).error()), "Truncated cell payload or overflow pointer");
    // A huge stated length must not wrap the bounds check.
    Bytes huge = hex({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0, 0, 0, 0});
    // The length reads as 2^64 - 1, and 10 + (2^64 - 1) + 4 wraps to 13, which would seem to fit
    // in the 14 bytes given.
    EXPECT_EQ(err(parse_leaf_cell(huge).error()), "Truncated cell payload or overflow pointer");
}

TEST(PageHeaderRead, TypesAndDamage) {
    Bytes page(512, 0);
    page[0] = 8;
    EXPECT_EQ(err(read_page_header(page, 2).error()), "Unknown page type: 0x8");
    page[0] = 0;
    EXPECT_EQ(err(read_page_header(page, 2).error()), "Unknown page type: 0x0");
    init_interior_page(page, 2, 7);
    // Type byte 3 carries a right child in its header.
    page[0] = 3;
    EXPECT_EQ(read_page_header(page, 2)->right_child, 7u);
    // The header of page 1 starts at byte 100 and takes at least 8 bytes, so 107 bytes are one too
    // few.
    EXPECT_EQ(err(read_page_header(std::span<const uint8_t>(page.data(), 107), 1).error()),
              "Page buffer too small for header");
    // Cell count past the page, content start inside the pointer array, past the tail.
    init_leaf_page(page, 2);
    // 255 cells need 510 pointer bytes after the 8-byte header, ending at 518 in a page of 512.
    page[2] = 0xff;
    EXPECT_EQ(read_page_header(page, 2).error().kind(), DbError::Kind::Corrupted);
    init_leaf_page(page, 2);
    // Two pointers end at byte 12, so a content start of 9 would overlap them.
    page[2] = 2;
    page[4] = 9;
    page[5] = 0;
    EXPECT_EQ(read_page_header(page, 2).error().kind(), DbError::Kind::Corrupted);
    init_leaf_page(page, 2);
    page[4] = 0xf0;
    page[5] = 0x01;  // 496 > 512 - 40
    EXPECT_EQ(read_page_header(page, 2).error().kind(), DbError::Kind::Corrupted);
}

// Cells stored with every varint form, shortest or not, and cut at every length: the reader
// gives what parse_leaf_cell gives, is canonical exactly when encoding the parsed cell gives
// the stored bytes back, and refuses what parse_leaf_cell refuses.
TEST(LeafReaderCells, EveryVarintFormReadsAsParsed) {
    // The first four forms all mean 3, of which the one-byte form is the shortest. The last one is
    // 128 in its shortest form, so a two-byte length occurs both canonical and padded.
    const std::vector<Bytes> lengths = {hex({0x03}), hex({0x80, 0x03}), hex({0x80, 0x80, 0x03}),
                                        hex({0x80, 0x80, 0x80, 0x03}), hex({0x81, 0x00})};
    const std::vector<Bytes> keys = {hex({0x07}),       hex({0x80, 0x07}),       hex({0x81, 0x07}),
                                     hex({0x80, 0x80, 0x07}), hex({0x85, 0x80, 0x07}), hex({0x85, 0x80, 0x80, 0x07}),
                                     hex({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})};
    for (const Bytes& len : lengths) {
        for (const Bytes& key : keys) {
            // The payload has to match the stated length, or the uncut cell would be refused as
            // well.
            const size_t local = len == hex({0x81, 0x00}) ? 128 : 3;
            Bytes cell = len;
            cell.insert(cell.end(), key.begin(), key.end());
            for (size_t i = 0; i < local; ++i) cell.push_back(static_cast<uint8_t>(i + 1));
            for (uint8_t b : {0x09, 0x00, 0x00, 0x00}) cell.push_back(b);  // overflow page 9
            // The cuts end the cell whole, inside the overflow pointer, before the payload, after
            // the first key byte and after the first length byte. Only the whole cell parses, so
            // the comparisons after the error branch run for that cut alone.
            for (size_t cut : {cell.size(), cell.size() - 1, len.size() + key.size(), len.size() + 1, size_t{1}}) {
                // The cell sits against the content end, so a cut cell runs into the reserved tail.
                Bytes page(512, 0);
                init_leaf_page(page, 2);
                const size_t end = page.size() - kPageTail, at = end - cut;
                std::memcpy(page.data() + at, cell.data(), cut);
                // Builds the one-cell page by hand, because the insert functions would write the
                // shortest varints. The pointer at byte 8 and the content start at byte 4 are both
                // stored low byte first.
                page[8] = static_cast<uint8_t>(at);
                page[9] = static_cast<uint8_t>(at >> 8);
                page[2] = 1;
                page[4] = static_cast<uint8_t>(at);
                page[5] = static_cast<uint8_t>(at >> 8);
                SCOPED_TRACE(::testing::Message() << "cell " << ::testing::PrintToString(cell) << " cut " << cut);
                auto reader = LeafReader::open(page, 2);
                ASSERT_TRUE(reader);
                auto got = reader->cell(0);
                auto want = parse_leaf_cell(std::span<const uint8_t>(page).subspan(at, end - at));
                ASSERT_EQ(got.has_value(), want.has_value());
                if (!got) {
                    // The messages must match too, so callers see the same error whichever path
                    // read the cell.
                    EXPECT_EQ(got.error().message(), want.error().message());
                    continue;
                }
                EXPECT_EQ(got->key, want->row_id);
                EXPECT_EQ(Bytes(got->local.begin(), got->local.end()), want->payload);
                // The reader reports no overflow as 0, where the parsed cell has an empty
                // optional.
                EXPECT_EQ(got->overflow, want->overflow_page.value_or(0));
                EXPECT_EQ(got->offset, at);
                EXPECT_EQ(got->size, cut);
                EXPECT_EQ(got->canonical, encode_leaf_cell(*want) == cell);
            }
        }
    }
}

// Gives each test an empty 512-byte leaf with page number 2, so its header starts at byte 0 and
// its pointers at byte 8. Cells may use the bytes from there up to 472, where the reserved tail
// begins.
class LeafPage : public ::testing::Test {
protected:
    Bytes page = Bytes(512, 0);
    uint32_t no = 2;
    void SetUp() override { init_leaf_page(page, no); }
    // Fills the payload with the low byte of the key, so a cell that ends up under the wrong key
    // shows in its content. A failed ASSERT leaves this helper but not the calling test.
    void put(uint64_t key, size_t len = 4, std::optional<uint32_t> ov = std::nullopt) {
        auto r = insert_leaf_cell(page, no, key, Bytes(len, static_cast<uint8_t>(key)), ov);
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_TRUE(r->inserted);
    }
    // Reads through the pointer array, so the result shows pointer order, whatever order the cell
    // bytes are stored in.
    std::vector<uint64_t> keys() {
        std::vector<uint64_t> out;
        for (size_t i = 0; i < read_page_header(page, no)->cell_count; ++i) out.push_back(read_leaf_cell(page, no, i)->row_id);
        return out;
    }
};

TEST_F(LeafPage, SearchFindsPositions) {
    EXPECT_EQ(*search_leaf(page, no, 5), LeafSearchResult(NotFound{0}));
    // Keys come in out of order, with both ends of the 64-bit range last, so 0 shifts all earlier
    // pointers. A miss gives the index where the key would go: 35 falls before 40, at index 4.
    for (uint64_t k : {10, 20, 30, 40}) put(k);
    put(UINT64_MAX);
    put(0);
    EXPECT_EQ(keys(), (std::vector<uint64_t>{0, 10, 20, 30, 40, UINT64_MAX}));
    EXPECT_EQ(*search_leaf(page, no, UINT64_MAX), LeafSearchResult(Found{5}));
    EXPECT_EQ(*search_leaf(page, no, 35), LeafSearchResult(NotFound{4}));
    EXPECT_EQ(*search_leaf(page, no, 0), LeafSearchResult(Found{0}));
    EXPECT_EQ(*search_leaf(page, no, 20), LeafSearchResult(Found{2}));
}

TEST_F(LeafPage, ReplaceKeepsIndexAndReportsOldOverflow) {
    put(1);
    put(2, 4, 77);
    put(3);
    auto before = read_page_header(page, no)->content_start;
    // Inserting an existing key replaces its cell and hands back the old overflow page, 77, which
    // the page no longer mentions afterwards.
    auto r = insert_leaf_cell(page, no, 2, hex({9}), std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->inserted);
    EXPECT_EQ(r->overflow_page, 77u);
    auto h = read_page_header(page, no);
    EXPECT_EQ(h->cell_count, 3);
    // The new cell is written below the others even though it is smaller, so the old bytes stay
    // behind as dead space.
    EXPECT_LT(h->content_start, before);
    EXPECT_EQ(read_leaf_cell(page, no, 1)->payload, hex({9}));
}

TEST_F(LeafPage, FullPageStaysUnchangedAndExactFitIsInserted) {
    // Free space: 512 - 40 - 8 = 464. A cell with L = 100 takes 1 + 1 + 100 + 4 + 2 = 108.
    for (uint64_t k = 1; k <= 4; ++k) put(k, 100);
    size_t free = 464 - 4 * 108;  // 32
    Bytes snapshot = page;
    // A 25-byte payload takes 1 + 1 + 25 + 4 bytes plus a 2-byte pointer, 33 in all, with 32 free.
    auto r = insert_leaf_cell(page, no, 9, Bytes(free - 7, 1), std::nullopt);  // needs free + 1
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->inserted);
    EXPECT_EQ(page, snapshot);
    // A replacement needs no new pointer, but its 106 bytes still don't fit in the gap of 32. The
    // cell being replaced isn't counted as room, even at equal size.
    auto rep = insert_leaf_cell(page, no, 2, Bytes(100, 1), 5);
    EXPECT_FALSE(rep->inserted);
    EXPECT_EQ(page, snapshot);
    put(9, free - 8);
    // The fifth pointer ends at byte 18, exactly where the lowest cell now starts.
    EXPECT_EQ(read_page_header(page, no)->content_start, 8 + 2 * 5);
}

TEST_F(LeafPage, RemoveRepacksInKeyOrder) {
    put(3);
    put(1);
    put(2);
    ASSERT_TRUE(insert_leaf_cell(page, no, 1, Bytes(50, 1), std::nullopt));  // leaves dead space
    EXPECT_FALSE(*remove_leaf_cell(page, no, 7));
    // Removing key 2 also reclaims the dead cell of key 1. The kept cells are packed down from 472
    // in key order: key 1 takes 56 bytes and starts at 416, key 3 takes 10 and starts at 406.
    EXPECT_TRUE(*remove_leaf_cell(page, no, 2));
    auto h = read_page_header(page, no);
    EXPECT_EQ(h->cell_count, 2);
    EXPECT_EQ(h->fragment_count, 0);
    size_t c1 = leaf_cell_size(1, 50), c3 = leaf_cell_size(3, 4);
    EXPECT_EQ(*read_cell_pointer(page, no, 0), 472 - c1);
    EXPECT_EQ(*read_cell_pointer(page, no, 1), 472 - c1 - c3);
    EXPECT_EQ(h->content_start, 472 - c1 - c3);
    // The gap from the end of two pointers to the content start must be zeroed, so no bytes of
    // removed cells stay there.
    for (size_t i = 8 + 4; i < h->content_start; ++i) ASSERT_EQ(page[i], 0) << i;
}

// Several cells lose their pointers in one pass: the kept ones stay in order, the dead bytes
// stay until a repack; cells out of order, holding another key or beyond the count leave the
// page as it was.
TEST_F(LeafPage, SeveralCellsRemovedInOnePass) {
    struct Case {
        const char* name;
        std::vector<LeafCellAt> cells;
        std::vector<uint64_t> kept;  // empty with `refused`
        bool refused = false;
    };
    // Each entry names an index and the key expected there, and indexes must strictly rise. In
    // some refused rows a valid cell comes before the bad one, so a partial removal would show as
    // a changed page.
    const std::vector<Case> cases = {
        {"none", {}, {10, 20, 30, 40, 50, 60}, false},
        {"the first", {{0, 10}}, {20, 30, 40, 50, 60}, false},
        {"the last", {{5, 60}}, {10, 20, 30, 40, 50}, false},
        {"first and last", {{0, 10}, {5, 60}}, {20, 30, 40, 50}, false},
        {"runs between kept cells", {{1, 20}, {2, 30}, {4, 50}}, {10, 40, 60}, false},
        {"every cell", {{0, 10}, {1, 20}, {2, 30}, {3, 40}, {4, 50}, {5, 60}}, {}, false},
        {"out of order", {{3, 40}, {1, 20}}, {}, true},
        {"the same twice", {{2, 30}, {2, 30}}, {}, true},
        {"another key", {{1, 20}, {2, 31}}, {}, true},
        {"beyond the count", {{4, 50}, {6, 70}}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        init_leaf_page(page, no);
        // Payload lengths equal the keys, so every cell has its own size and a pointer to the
        // wrong cell is noticed.
        for (uint64_t k : {10, 20, 30, 40, 50, 60}) put(k, static_cast<size_t>(k));
        const Bytes before = page;
        const uint16_t content = read_page_header(page, no)->content_start;
        auto r = remove_leaf_cells_at(page, no, c.cells);
        if (c.refused) {
            EXPECT_FALSE(r);
            EXPECT_EQ(page, before);
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(keys(), c.kept);
        // Only pointers go away at this stage, so the content start stays put even when the lowest
        // cell is removed.
        EXPECT_EQ(read_page_header(page, no)->content_start, content);
        for (size_t i = 0; i < c.kept.size(); ++i)
            EXPECT_EQ(read_leaf_cell(page, no, i)->payload, Bytes(c.kept[i], static_cast<uint8_t>(c.kept[i])));
        // The repack gives the dead bytes back.
        ASSERT_TRUE(defragment_leaf_page(page, no));
        size_t used = 0;
        for (uint64_t k : c.kept) used += leaf_cell_size(k, k);
        EXPECT_EQ(read_page_header(page, no)->content_start, 472 - used);
        EXPECT_EQ(keys(), c.kept);
    }
}

// A replaced cell of another size moves the cells stored below it, so a packed page stays
// packed, with a zeroed gap; one that outgrows the gap comes after a repack; one that fits in
// no way leaves the page as it was. Four cells of 46 bytes leave a gap of 272 (a payload of
// 311 takes a two-byte length).
TEST_F(LeafPage, ReplacedCellsKeepThePagePacked) {
    struct Case {
        const char* name;
        size_t index, len;
        std::optional<uint32_t> overflow;
        bool dead_space_first;  // key 4 rewritten first through insert_leaf_cell, 100 bytes
        CellReplaced want;
    };
    // Keys were inserted in rising order, so index 0 lies highest in the page and index 3 at the
    // content start. A payload of 311 makes a cell of 2 + 1 + 311 + 4 = 318 bytes, 272 more than
    // before, which uses up the gap; 312 is one too many.
    const Case cases[] = {
        {"same size", 1, 40, 99, false, CellReplaced::InPlace},
        {"one byte more", 1, 41, std::nullopt, false, CellReplaced::InPlace},
        {"the cell stored last grows", 0, 100, std::nullopt, false, CellReplaced::InPlace},
        {"the cell at the content start shrinks", 3, 10, std::nullopt, false, CellReplaced::InPlace},
        {"a middle cell shrinks", 1, 3, 7, false, CellReplaced::InPlace},
        {"grows by the whole gap", 2, 40 + 271, std::nullopt, false, CellReplaced::InPlace},
        {"one byte past any room", 2, 40 + 272, std::nullopt, false, CellReplaced::NoRoom},
        {"past the gap, within a repack", 1, 240, std::nullopt, true, CellReplaced::InPlace},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // One fixture serves all rows, so the page is cleared by hand. Leftover bytes from an
        // earlier row could otherwise fail the zeroed-gap check.
        std::fill(page.begin(), page.end(), uint8_t{0});
        init_leaf_page(page, no);
        for (uint64_t k = 1; k <= 4; ++k) put(k, 40);
        std::vector<LeafCell> want;
        for (uint64_t k = 1; k <= 4; ++k) want.push_back(LeafCell{k, Bytes(40, static_cast<uint8_t>(k)), std::nullopt});
        // The rewrite leaves 46 dead bytes and a gap of 272 - 106 = 166. The 240-byte payload then
        // needs 247 - 46 = 201 more, which is past the gap but within the 212 that a repack frees
        // up.
        if (c.dead_space_first) {
            ASSERT_TRUE(insert_leaf_cell(page, no, 4, Bytes(100, 4), std::nullopt));
            want[3].payload = Bytes(100, 4);
        }
        const Bytes before = page;
        const Bytes local(c.len, 0xab);
        // Keys run from 1 to 4, so the key expected at an index is the index plus one.
        auto r = replace_leaf_cell_at(page, no, c.index, c.index + 1, local, c.overflow);
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(*r, c.want);
        if (c.want == CellReplaced::NoRoom) {
            EXPECT_EQ(page, before);
            continue;
        }
        want[c.index].payload = local;
        want[c.index].overflow_page = c.overflow;
        auto h = read_page_header(page, no);
        ASSERT_TRUE(h);
        ASSERT_EQ(h->cell_count, 4);
        size_t used = 0;
        for (size_t i = 0; i < 4; ++i) {
            auto cell = read_leaf_cell(page, no, i);
            ASSERT_TRUE(cell) << cell.error().message();
            EXPECT_EQ(*cell, want[i]) << i;
            used += leaf_cell_size(want[i].row_id, want[i].payload.size());
        }
        // The content start equals 472 minus the live cells just when no dead bytes remain, so
        // this holds for the repacked row as well.
        EXPECT_EQ(h->content_start, 472 - used);
        for (size_t i = 8 + 8; i < h->content_start; ++i) ASSERT_EQ(page[i], 0) << i;
    }
}

TEST_F(LeafPage, DamagedPointersAreReportedNotRead) {
    put(1);
    put(2);
    page[8] = 0xff;
    page[9] = 0x01;  // 511: inside the reserved tail
    EXPECT_EQ(err(read_leaf_cell(page, no, 0).error()), "Cell pointer points past end of page");
    // The search meets the damaged pointer on its way to key 0 and must pass the error on instead
    // of reporting a miss.
    EXPECT_EQ(err(search_leaf(page, no, 0).error()), "Cell pointer points past end of page");
    EXPECT_EQ(err(read_cell_pointer(page, no, 2).error()), "Cell index 2 out of range (num_cells: 2)");
}

TEST(PageOne, HeaderAt100AndPointersCountFromZero) {
    Bytes page(1024, 0xaa);
    // The first 100 bytes get a marker value, so a header or pointer written from byte 0 would
    // overwrite it.
    std::fill(page.begin() + 100, page.end(), 0);
    init_leaf_page(page, 1);
    ASSERT_TRUE(insert_leaf_cell(page, 1, 5, hex({1, 2}), std::nullopt)->inserted);
    EXPECT_EQ(page[100], 2);
    size_t ptr = page[108] | (page[109] << 8);
    // Cell pointers count from the start of the page, not from the header at 100: 1024 - 40 - 8 =
    // 976.
    EXPECT_EQ(ptr, 1024 - 40 - leaf_cell_size(5, 2));
    EXPECT_EQ(page[0], 0xaa);
    Bytes interior(1024, 0);
    init_interior_page(interior, 1, 3);
    ASSERT_TRUE(*insert_interior_cell(interior, 1, InteriorCell{4, 10}));
    // Interior headers take 12 bytes, which puts the first pointer at 112. The cell is a 4-byte
    // child page and a one-byte key.
    EXPECT_EQ(interior[112] | (interior[113] << 8), 1024 - 40 - 5);
}

TEST(InteriorPage, ChildChoiceAndInsertOrder) {
    Bytes page(512, 0);
    init_interior_page(page, 2, 99);
    auto hdr = *read_page_header(page, 2);
    // Without cells every key goes to the right child.
    EXPECT_EQ(find_child_page(page, 2, hdr, 5)->child, 99u);
    ASSERT_TRUE(*insert_interior_cell(page, 2, InteriorCell{30, 30}));
    ASSERT_TRUE(*insert_interior_cell(page, 2, InteriorCell{10, 10}));
    ASSERT_TRUE(*insert_interior_cell(page, 2, InteriorCell{20, 20}));
    // The header is a copy from before the inserts and still says there are no cells, so it has to
    // be read again.
    hdr = *read_page_header(page, 2);
    struct Case {
        uint64_t key;
        uint32_t child;
        std::optional<size_t> index;
    };
    // A cell's child covers keys up to and including the cell's key: 10 goes to child 10 and 11 to
    // child 20. Keys above the last cell take the right child, which has no cell index.
    for (const auto& c : std::vector<Case>{{5, 10, 0}, {10, 10, 0}, {11, 20, 1}, {30, 30, 2}, {31, 99, std::nullopt}}) {
        auto ch = find_child_page(page, 2, hdr, c.key);
        ASSERT_TRUE(ch);
        EXPECT_EQ(ch->child, c.child) << c.key;
        EXPECT_EQ(ch->index, c.index) << c.key;
    }
    Bytes dup(512, 0);
    init_interior_page(dup, 2, 0);
    ASSERT_TRUE(*insert_interior_cell(dup, 2, InteriorCell{1, 20}));
    ASSERT_TRUE(*insert_interior_cell(dup, 2, InteriorCell{2, 10}));
    ASSERT_TRUE(*insert_interior_cell(dup, 2, InteriorCell{3, 20}));
    // A cell with an equal key goes after the one already there: child 2 has key 10, then children
    // 1 and 3 share key 20 in insertion order.
    EXPECT_EQ(read_interior_cell(dup, 2, 0)->child_page, 2u);
    EXPECT_EQ(read_interior_cell(dup, 2, 1)->child_page, 1u);
    EXPECT_EQ(read_interior_cell(dup, 2, 2)->child_page, 3u);
    PageHeader leafish = hdr;
    leafish.right_child.reset();
    // Key 1 would be served by the first cell, yet the missing right child is reported, so it is
    // checked whichever child is chosen.
    EXPECT_EQ(err(find_child_page(page, 2, leafish, 1).error()), "Interior node missing right_child");
}

TEST(LocalLimit, ClampedByPageSize) {
    // These values follow the page size minus 164, capped at 1024: 512 gives 348, while 2048 would
    // give 1884 and is cut to the cap.
    EXPECT_EQ(max_local_payload(512), 348u);
    EXPECT_EQ(max_local_payload(1024), 860u);
    EXPECT_EQ(max_local_payload(2048), 1024u);
    EXPECT_EQ(max_local_payload(32768), 1024u);
}

}  // namespace
}  // namespace pelmora
