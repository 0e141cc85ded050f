// B-tree page image operations: header, cell pointers, leaf and interior cells, leaf search,
// child choice, inserts, removal and repacking.
//
// Page layout from h (100 on page 1, else 0): header (8 bytes on leaves, 12 on interior
// pages), u16 cell pointers in ascending key order, free gap, cells packed downward from the
// content end ps - 40. The last 40 bytes belong to the pager and are never touched.
//
// Every read validates what it uses: the pointer array and content start must lie inside the
// page before the reserved tail, each cell pointer inside the content area, each cell within
// it; damage is DbError::Corrupted, never an access past the image. An operation that fails
// may leave the image half changed: callers never store an image after a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "pelmora/btree/varint.h"
#include "pelmora/error/db_error.h"
#include "pelmora/pager/db_header.h"

namespace pelmora {

enum class PageType : uint8_t {
    TableInterior = 1,
    TableLeaf = 2,
    IndexInterior = 3,
    IndexLeaf = 4,
    VectorIndex = 5,
    Overflow = 6,
    Freelist = 7,
};
// "TableInterior", "TableLeaf", ... ; "Unknown" outside 1..7.
[[nodiscard]] const char* page_type_name(uint8_t type);

struct LeafCell {
    uint64_t row_id = 0;
    Bytes payload;                        // the local bytes only
    std::optional<uint32_t> overflow_page;  // stored 0 reads as absent
    friend bool operator==(const LeafCell&, const LeafCell&) = default;
};

struct InteriorCell {
    uint32_t child_page = 0;
    uint64_t key = 0;
    friend bool operator==(const InteriorCell&, const InteriorCell&) = default;
};

struct Found {
    size_t index;
    friend bool operator==(const Found&, const Found&) = default;
};
struct NotFound {
    size_t index;
    friend bool operator==(const NotFound&, const NotFound&) = default;
};
using LeafSearchResult = std::variant<Found, NotFound>;

struct LeafInsertOutcome {
    bool inserted = false;
    std::optional<uint32_t> overflow_page;  // of the cell that held the key before
};

struct ChildChoice {
    uint32_t child = 0;
    std::optional<size_t> index;  // none: right_child
};

inline constexpr size_t kPageTail = 40;  // reserved for the pager (nonce and tag)

// clamp(ps - 164, 32, 1024): the largest payload kept whole in a leaf cell.
[[nodiscard]] size_t max_local_payload(uint32_t page_size);
// Bytes a leaf cell takes (without its pointer).
[[nodiscard]] size_t leaf_cell_size(uint64_t key, size_t local_len);
[[nodiscard]] inline size_t page_header_offset(uint32_t page_no) { return page_no == 1 ? 100 : 0; }

[[nodiscard]] Bytes encode_leaf_cell(const LeafCell& cell);
[[nodiscard]] DbResult<LeafCell> parse_leaf_cell(std::span<const uint8_t> bytes);

void init_leaf_page(std::span<uint8_t> page, uint32_t page_no);
void init_interior_page(std::span<uint8_t> page, uint32_t page_no, uint32_t right_child);
// Parses and validates the header (pointer array and content start inside the page).
[[nodiscard]] DbResult<PageHeader> read_page_header(std::span<const uint8_t> page, uint32_t page_no);
[[nodiscard]] DbResult<void> write_page_header(std::span<uint8_t> page, uint32_t page_no, const PageHeader& h);

[[nodiscard]] DbResult<uint16_t> read_cell_pointer(std::span<const uint8_t> page, uint32_t page_no, size_t index);
[[nodiscard]] DbResult<LeafCell> read_leaf_cell(std::span<const uint8_t> page, uint32_t page_no, size_t index);
[[nodiscard]] DbResult<InteriorCell> read_interior_cell(std::span<const uint8_t> page, uint32_t page_no,
                                                        size_t index);
// Key of leaf cell `index`, decoding only its two varints.
[[nodiscard]] DbResult<uint64_t> read_leaf_key(std::span<const uint8_t> page, uint32_t page_no, size_t index);

[[nodiscard]] DbResult<LeafSearchResult> search_leaf(std::span<const uint8_t> page, uint32_t page_no,
                                                     uint64_t key);
[[nodiscard]] DbResult<ChildChoice> find_child_page(std::span<const uint8_t> page, uint32_t page_no,
                                                    const PageHeader& header, uint64_t key);

// Inserts or replaces the cell of `key` below content_start; when it does not fit, changes
// nothing and answers inserted = false (with the old cell's overflow page, if any).
[[nodiscard]] DbResult<LeafInsertOutcome> insert_leaf_cell(std::span<uint8_t> page, uint32_t page_no,
                                                           uint64_t key, std::span<const uint8_t> local,
                                                           std::optional<uint32_t> overflow);
[[nodiscard]] DbResult<bool> insert_leaf_cell_record(std::span<uint8_t> page, uint32_t page_no,
                                                     const LeafCell& cell);
[[nodiscard]] DbResult<bool> insert_interior_cell(std::span<uint8_t> page, uint32_t page_no,
                                                  const InteriorCell& cell);
// Removes the cell of `key` and repacks the leaf; false (page unchanged) when absent.
[[nodiscard]] DbResult<bool> remove_leaf_cell(std::span<uint8_t> page, uint32_t page_no, uint64_t key);
// Packs all cells in key order against the content end, zeroing the gap.
[[nodiscard]] DbResult<void> defragment_leaf_page(std::span<uint8_t> page, uint32_t page_no);
// A parsed, validated page: where its pointers and content lie.
struct PageLayout {
    PageHeader header;
    size_t h = 0;          // header offset
    size_t hs = 0;         // header size
    size_t array_end = 0;  // end of the pointer array
    size_t content = 0;    // effective content start
    size_t end = 0;        // content end (image size - 40)
};

// A leaf cell where it lies in its page.
struct LeafCellRef {
    uint64_t key = 0;
    std::span<const uint8_t> local;  // the local payload
    uint32_t overflow = 0;           // first overflow page, 0: none
    uint16_t offset = 0;             // of the cell in the page
    uint16_t size = 0;               // the cell's bytes, overflow pointer included
    // Varints in their shortest form: the bytes are what encode_leaf_cell writes for the cell.
    bool canonical = true;
};

// A leaf page read cell by cell with its header parsed once; every cell is checked as
// parse_leaf_cell checks it. Views point into the page image and live as long as it does.
class LeafReader {
public:
    [[nodiscard]] static DbResult<LeafReader> open(std::span<const uint8_t> page, uint32_t page_no);
    [[nodiscard]] size_t count() const { return layout_.header.cell_count; }
    [[nodiscard]] DbResult<LeafCellRef> cell(size_t index) const;
    [[nodiscard]] DbResult<uint64_t> key(size_t index) const;
    [[nodiscard]] DbResult<LeafSearchResult> search(uint64_t key) const;

private:
    LeafReader(std::span<const uint8_t> page, const PageLayout& layout) : page_(page), layout_(layout) {}
    std::span<const uint8_t> page_;
    PageLayout layout_;
};

// Puts a cell given as its stored bytes behind the last pointer (the caller keeps key order);
// false, page unchanged, when it does not fit.
[[nodiscard]] DbResult<bool> append_leaf_cell_bytes(std::span<uint8_t> page, uint32_t page_no,
                                                    std::span<const uint8_t> cell);
// The same for an interior cell.
[[nodiscard]] DbResult<bool> append_interior_cell(std::span<uint8_t> page, uint32_t page_no, const InteriorCell& cell);
// Cell `index` of a leaf, which must hold `key`, loses its pointer; its bytes stay behind as
// dead space until the leaf is repacked.
[[nodiscard]] DbResult<void> remove_leaf_cell_at(std::span<uint8_t> page, uint32_t page_no, size_t index,
                                                 uint64_t key);
// A leaf cell named by its index, with the key it must hold.
struct LeafCellAt {
    size_t index = 0;
    uint64_t key = 0;
};
// The same for several cells at once, given in ascending index order: one pass over the
// pointers; the page is unchanged when any of them is out of order or holds another key.
[[nodiscard]] DbResult<void> remove_leaf_cells_at(std::span<uint8_t> page, uint32_t page_no,
                                                  std::span<const LeafCellAt> cells);
// Cell `index` of a leaf, which must hold `key`, gets a new local payload and overflow
// pointer where it lies: over its old bytes when the sizes match; else the cells stored
// below it move by the difference when the free gap allows, or the page is repacked without
// it first. Either way the page gains no dead space (InPlace). NoRoom, page unchanged, when
// the cell fits in none of these.
enum class CellReplaced : uint8_t { NoRoom, InPlace };
[[nodiscard]] DbResult<CellReplaced> replace_leaf_cell_at(std::span<uint8_t> page, uint32_t page_no, size_t index,
                                                  uint64_t key, std::span<const uint8_t> local,
                                                  std::optional<uint32_t> overflow);
// Replaces the child page of interior cell `index`.
[[nodiscard]] DbResult<void> set_interior_child(std::span<uint8_t> page, uint32_t page_no, size_t index,
                                                uint32_t child);

// Views of a pager image as bytes.
[[nodiscard]] inline std::span<const uint8_t> as_u8(std::span<const std::byte> s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
[[nodiscard]] inline std::span<uint8_t> as_u8(std::span<std::byte> s) {
    return {reinterpret_cast<uint8_t*>(s.data()), s.size()};
}
[[nodiscard]] inline std::span<const std::byte> as_bytes_view(std::span<const uint8_t> s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

}  // namespace pelmora
