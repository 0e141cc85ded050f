/*
 * Reads and edits B-tree pages in place: a header, then two-byte cell pointers growing upwards,
 * and cell bodies growing down from the reserved tail. Work on existing cells starts with
 * layout_of, which checks the header and yields the bounds that later steps rely on. The pointers
 * are kept in key order for binary search, while the bodies lie in whatever order they were
 * written. An insert writes the body, then its pointer, then the header. Removal by index drops
 * pointers only, and defragment_leaf_page regains the bytes. A Layout is a snapshot and goes stale
 * once the header changes.
 */
#include "pelmora/btree/page_cells.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace pelmora {
namespace {

DbError corrupt(std::string text) { return DbError::corrupted(std::move(text)); }

// Page fields are little-endian and read byte by byte, so host byte order and alignment do not
// matter: bytes 34 12 give 0x1234.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

using Layout = PageLayout;

// Derives the bounds of the page's regions and refuses a page where they overlap, so later code
// can subtract one bound from another without wrapping. With the header at 0, kind 2 and 3 cells,
// the pointers start at 8 and array_end is 8 + 2 * 3 = 14.
DbResult<Layout> layout_of(std::span<const uint8_t> page, uint32_t page_no) {
    Layout l;
    l.h = page_header_offset(page_no);
    if (page.size() < l.h + 8) return std::unexpected(corrupt("Page buffer too small for header"));
    auto hdr = parse_page_header(as_bytes_view(page.subspan(l.h)));
    if (!hdr) return std::unexpected(hdr.error());
    l.header = *hdr;
    // Kinds 1 and 3 store a four-byte right child after the common eight bytes, so their pointer
    // array starts later.
    l.hs = (hdr->kind == 1 || hdr->kind == 3) ? 12 : 8;
    l.array_end = l.h + l.hs + 2 * size_t{hdr->cell_count};
    // A page shorter than the tail gets end 0 instead of a wrapped value, and the next test then
    // rejects it because array_end is at least 8.
    l.end = page.size() >= kPageTail ? page.size() - kPageTail : 0;
    if (l.array_end > l.end)
        return std::unexpected(corrupt(fmt::format("Cell count {} exceeds page capacity", hdr->cell_count)));
    // A stored content start of 0 is read as the end of the cell area, that is, no cell bytes yet.
    l.content = hdr->content_start == 0 ? l.end : hdr->content_start;
    // Both limits are allowed: content equal to the end means no bodies, content equal to
    // array_end means no free space.
    if (l.content > l.end || l.content < l.array_end)
        return std::unexpected(corrupt(fmt::format("Content start {} outside the page", hdr->content_start)));
    return l;
}

// The gap between the pointers and the lowest body. Dead bytes among the bodies are not counted,
// so a page with little free space may still gain room from a repack.
size_t free_space(const Layout& l) { return l.content - l.array_end; }

// Only the start of the cell is checked against the content area. Whether its length also fits is
// left to the code that parses the cell.
DbResult<size_t> cell_offset(std::span<const uint8_t> page, const Layout& l, size_t i) {
    if (i >= l.header.cell_count)
        return std::unexpected(
            corrupt(fmt::format("Cell index {} out of range (num_cells: {})", i, l.header.cell_count)));
    size_t p = get16(page.data() + l.h + l.hs + 2 * i);
    if (p >= l.end || p >= page.size()) return std::unexpected(corrupt("Cell pointer points past end of page"));
    if (p < l.content) return std::unexpected(corrupt("Cell pointer points below the content area"));
    return p;
}

// The cell bytes from a pointer to the content end (the reserved tail is never read).
std::span<const uint8_t> cell_bytes(std::span<const uint8_t> page, const Layout& l, size_t off) {
    return page.subspan(off, l.end - off);
}

// The key is the second varint, so the payload length is decoded only to step over it. The payload
// itself is not checked: a key can be read here from a cell that parse_leaf_cell refuses as
// truncated.
DbResult<uint64_t> key_at(std::span<const uint8_t> page, const Layout& l, size_t i) {
    auto off = cell_offset(page, l, i);
    if (!off) return std::unexpected(off.error());
    auto s = cell_bytes(page, l, *off);
    auto len = varint_decode(s);
    if (!len) return std::unexpected(len.error());
    // A length varint that uses up the whole slice leaves no byte for the key.
    if (len->second >= s.size()) return std::unexpected(corrupt("Truncated cell row_id"));
    auto key = varint_decode(s.subspan(len->second));
    if (!key) return std::unexpected(key.error());
    return key->first;
}

// Needs the keys in ascending order. The last cell is probed first, so a key at or past the end
// costs one decode. NotFound carries the index where the key belongs: with keys 10, 20, 30 and key
// 25, mid 1 (20) moves lo to 2, mid 2 (30) moves hi to 2, and the result is NotFound{2}.
DbResult<LeafSearchResult> search(std::span<const uint8_t> page, const Layout& l, uint64_t key) {
    size_t n = l.header.cell_count;
    if (n == 0) return NotFound{0};
    auto last = key_at(page, l, n - 1);
    if (!last) return std::unexpected(last.error());
    if (key > *last) return NotFound{n};
    if (key == *last) return Found{n - 1};
    size_t lo = 0, hi = n;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        auto k = key_at(page, l, mid);
        if (!k) return std::unexpected(k.error());
        if (*k == key) return Found{mid};
        if (*k < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return NotFound{lo};
}

// An interior cell is a four-byte child page followed by the key varint. The size test must come
// first, since subspan(4) is undefined on a shorter span.
DbResult<InteriorCell> interior_at(std::span<const uint8_t> page, const Layout& l, size_t i) {
    auto off = cell_offset(page, l, i);
    if (!off) return std::unexpected(off.error());
    auto s = cell_bytes(page, l, *off);
    if (s.size() < 4) return std::unexpected(corrupt("Interior cell slice too short (<4 bytes)"));
    auto key = varint_decode(s.subspan(4));
    if (!key) return std::unexpected(key.error());
    return InteriorCell{get32(s.data()), key->first};
}

// Uses only `h` from the layout, so callers without a full Layout may set just that field. The
// four right-child bytes are written for kinds 1 and 3 only: on a leaf they already belong to the
// pointer array. An absent right child is stored as 0.
void write_header_at(std::span<uint8_t> page, const Layout& l, const PageHeader& h) {
    uint8_t* p = page.data() + l.h;
    p[0] = h.kind;
    p[1] = h.flags;
    put16(p + 2, h.cell_count);
    put16(p + 4, h.content_start);
    put16(p + 6, h.fragment_count);
    if (h.kind == 1 || h.kind == 3) put32(p + 8, h.right_child.value_or(0));
}

// Writes the header alone and leaves the other bytes of the page as they were. The content start
// is the page size less the tail, so the first body added will end just before the tail; that
// value must fit in 16 bits.
void init_page(std::span<uint8_t> page, uint32_t page_no, uint8_t kind, std::optional<uint32_t> right) {
    size_t h = page_header_offset(page_no);
    PageHeader hdr;
    hdr.kind = kind;
    hdr.content_start = static_cast<uint16_t>(page.size() - kPageTail);
    hdr.right_child = right;
    Layout l;
    l.h = h;
    write_header_at(page, l, hdr);
}

}  // namespace

const char* page_type_name(uint8_t type) {
    switch (type) {
        case 1: return "TableInterior";
        case 2: return "TableLeaf";
        case 3: return "IndexInterior";
        case 4: return "IndexLeaf";
        case 5: return "VectorIndex";
        case 6: return "Overflow";
        case 7: return "Freelist";
        default: return "Unknown";
    }
}

// The subtraction is signed so that a page size below 164 goes negative and is raised to 32 rather
// than wrapping to a huge number. A size of 512 gives 348, and 4096 gives 3932, which is cut to
// 1024.
size_t max_local_payload(uint32_t page_size) {
    int64_t v = int64_t{page_size} - 164;
    return static_cast<size_t>(std::clamp<int64_t>(v, 32, 1024));
}

// Must equal the byte count that encode_leaf_cell and write_leaf_cell_at produce: both varints in
// shortest form, the payload, and four overflow bytes that are present even without an overflow
// page. Key 5 with 100 local bytes takes 1 + 1 + 100 + 4 = 106.
size_t leaf_cell_size(uint64_t key, size_t local_len) {
    return varint_len(local_len) + varint_len(key) + local_len + 4;
}

Bytes encode_leaf_cell(const LeafCell& cell) {
    Bytes out;
    out.reserve(leaf_cell_size(cell.row_id, cell.payload.size()));
    varint_append(cell.payload.size(), out);
    varint_append(cell.row_id, out);
    out.insert(out.end(), cell.payload.begin(), cell.payload.end());
    uint8_t ptr[4];
    // Zero stands for no overflow page, and parse_leaf_cell turns it back into an empty optional.
    put32(ptr, cell.overflow_page.value_or(0));
    out.insert(out.end(), ptr, ptr + 4);
    return out;
}

// The slice may run on past the cell, up to the content end, because the cell's size is known only
// after both varints are decoded. The payload is copied, so the result stays valid when the page
// is edited.
DbResult<LeafCell> parse_leaf_cell(std::span<const uint8_t> s) {
    auto len = varint_decode(s);
    if (!len) return std::unexpected(len.error());
    auto key = varint_decode(s.subspan(len->second));
    if (!key) return std::unexpected(key.error());
    size_t start = len->second + key->second;
    // Compared without wrap-around: the stored length may be anything.
    if (len->first > s.size() || s.size() - start < 4 || s.size() - start - 4 < len->first)
        return std::unexpected(corrupt("Truncated cell payload or overflow pointer"));
    LeafCell c;
    c.row_id = key->first;
    c.payload.assign(s.begin() + start, s.begin() + start + len->first);
    uint32_t ov = get32(s.data() + start + len->first);
    if (ov != 0) c.overflow_page = ov;
    return c;
}

void init_leaf_page(std::span<uint8_t> page, uint32_t page_no) { init_page(page, page_no, 2, std::nullopt); }

void init_interior_page(std::span<uint8_t> page, uint32_t page_no, uint32_t right_child) {
    init_page(page, page_no, 1, right_child);
}

// Goes through the full layout check, so a header whose cell count or content start does not fit
// the page is an error here, not a result.
DbResult<PageHeader> read_page_header(std::span<const uint8_t> page, uint32_t page_no) {
    auto l = layout_of(page, page_no);
    if (!l) return std::unexpected(l.error());
    return l->header;
}

// Checks only that the header fits in the buffer. It neither requires a valid header to be there
// already nor compares the new one with the cells, so the caller must keep count and content start
// in step with the page.
DbResult<void> write_page_header(std::span<uint8_t> page, uint32_t page_no, const PageHeader& h) {
    size_t need = page_header_offset(page_no) + ((h.kind == 1 || h.kind == 3) ? 12 : 8);
    if (page.size() < need) return std::unexpected(corrupt("Page buffer too small to write header"));
    Layout l;
    l.h = page_header_offset(page_no);
    write_header_at(page, l, h);
    return {};
}

DbResult<uint16_t> read_cell_pointer(std::span<const uint8_t> page, uint32_t page_no, size_t index) {
    auto l = layout_of(page, page_no);
    if (!l) return std::unexpected(l.error());
    auto off = cell_offset(page, *l, index);
    if (!off) return std::unexpected(off.error());
    // The offset was read from a 16-bit pointer, so the cast loses nothing.
    return static_cast<uint16_t>(*off);
}

DbResult<LeafCell> read_leaf_cell(std::span<const uint8_t> page, uint32_t page_no, size_t index) {
    auto l = layout_of(page, page_no);
    if (!l) return std::unexpected(l.error());
    auto off = cell_offset(page, *l, index);
    if (!off) return std::unexpected(off.error());
    return parse_leaf_cell(cell_bytes(page, *l, *off));
}

DbResult<InteriorCell> read_interior_cell(std::span<const uint8_t> page, uint32_t page_no, size_t index) {
    auto l = layout_of(page, page_no);
    if (!l) return std::unexpected(l.error());
    return interior_at(page, *l, index);
}

DbResult<uint64_t> read_leaf_key(std::span<const uint8_t> page, uint32_t page_no, size_t index) {
    auto l = layout_of(page, page_no);
    if (!l) return std::unexpected(l.error());
    return key_at(page, *l, index);
}

DbResult<LeafSearchResult> search_leaf(std::span<const uint8_t> page, uint32_t page_no, uint64_t key) {
    auto l = layout_of(page, page_no);
    if (!l) return std::unexpected(l.error());
    return search(page, *l, key);
}

// A cell's key is the highest key of its child, inclusive. With cells (A, 10) and (B, 20) and
// right child C, key 10 goes to A, 11 to B and 21 to C. An empty index in the result means the
// right child was chosen. The right child comes from the caller's `header` but the cells from the
// page, so both must describe the same state.
DbResult<ChildChoice> find_child_page(std::span<const uint8_t> page, uint32_t page_no, const PageHeader& header,
                                      uint64_t key) {
    if (!header.right_child) return std::unexpected(corrupt("Interior node missing right_child"));
    auto l = layout_of(page, page_no);
    if (!l) return std::unexpected(l.error());
    size_t n = l->header.cell_count;
    uint32_t right = *header.right_child;
    if (n == 0) return ChildChoice{right, std::nullopt};
    auto last = interior_at(page, *l, n - 1);
    if (!last) return std::unexpected(last.error());
    if (last->key < key) return ChildChoice{right, std::nullopt};
    size_t lo = 0, hi = n;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        auto c = interior_at(page, *l, mid);
        if (!c) return std::unexpected(c.error());
        // An equal key moves hi, not lo, so the loop ends on the first cell whose key is not less
        // than `key`.
        if (c->key < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < n) {
        auto c = interior_at(page, *l, lo);
        if (!c) return std::unexpected(c.error());
        return ChildChoice{c->child_page, lo};
    }
    return ChildChoice{right, std::nullopt};
}

// Inserts the key, or replaces its cell if it is present. Room is tested before any byte changes,
// so a result with inserted false leaves the page as it was. The overflow page of an existing cell
// is reported in both outcomes.
DbResult<LeafInsertOutcome> insert_leaf_cell(std::span<uint8_t> page, uint32_t page_no, uint64_t key,
                                             std::span<const uint8_t> local, std::optional<uint32_t> overflow) {
    auto lr = layout_of(page, page_no);
    if (!lr) return std::unexpected(lr.error());
    Layout l = *lr;
    size_t cell = leaf_cell_size(key, local.size());
    auto found = search(page, l, key);
    if (!found) return std::unexpected(found.error());
    std::optional<uint32_t> old_overflow;
    if (auto* f = std::get_if<Found>(&*found)) {
        auto off = cell_offset(page, l, f->index);
        if (!off) return std::unexpected(off.error());
        auto old = parse_leaf_cell(cell_bytes(page, l, *off));
        if (!old) return std::unexpected(old.error());
        old_overflow = old->overflow_page;
    }
    // The extra 2 bytes are for a pointer. They are asked for on a replacement too, although the
    // old pointer's slot is reused then.
    if (free_space(l) < cell + 2) return LeafInsertOutcome{false, old_overflow};

    size_t n = l.header.cell_count;
    size_t at;
    uint8_t* ptrs = page.data() + l.h + l.hs;
    if (auto* f = std::get_if<Found>(&*found)) {
        at = f->index;
        // The old cell's bytes stay behind as dead space until the page is repacked.
        std::memmove(ptrs + 2 * at, ptrs + 2 * (at + 1), 2 * (n - at - 1));
        // From here n counts the other cells, so both cases share the code below: on a replacement
        // the gap opens again at `at`, and a count of 5 goes to 4 and back to 5.
        --n;
    } else {
        at = std::get<NotFound>(*found).index;
    }
    if (l.content < cell) return std::unexpected(corrupt("Cell offset arithmetic underflow"));
    // The new body ends where the lowest one so far begins, so existing bodies and their pointers'
    // values stay valid.
    size_t start = l.content - cell;
    uint8_t* c = page.data() + start;
    std::array<uint8_t, 9> v;
    size_t a = varint_encode(local.size(), v);
    std::memcpy(c, v.data(), a);
    size_t b = varint_encode(key, v);
    std::memcpy(c + a, v.data(), b);
    if (!local.empty()) std::memcpy(c + a + b, local.data(), local.size());
    put32(c + a + b + local.size(), overflow.value_or(0));
    // Opens a slot at `at` by moving the later pointers up by one. Source and destination overlap,
    // hence memmove.
    std::memmove(ptrs + 2 * (at + 1), ptrs + 2 * at, 2 * (n - at));
    put16(ptrs + 2 * at, static_cast<uint16_t>(start));
    PageHeader h = l.header;
    h.cell_count = static_cast<uint16_t>(n + 1);
    h.content_start = static_cast<uint16_t>(start);
    write_header_at(page, l, h);
    return LeafInsertOutcome{true, old_overflow};
}

// Reports only whether the cell went in. The overflow page of a replaced cell is known only to
// callers of insert_leaf_cell itself.
DbResult<bool> insert_leaf_cell_record(std::span<uint8_t> page, uint32_t page_no, const LeafCell& cell) {
    auto r = insert_leaf_cell(page, page_no, cell.row_id, cell.payload, cell.overflow_page);
    if (!r) return std::unexpected(r.error());
    return r->inserted;
}

// Adds without replacing: a cell with an equal key goes after those already there. Among keys 10,
// 20, 30, a second 20 lands at index 2. The right child in the header is left alone. False means
// too little free space, with the page unchanged.
DbResult<bool> insert_interior_cell(std::span<uint8_t> page, uint32_t page_no, const InteriorCell& cell) {
    auto lr = layout_of(page, page_no);
    if (!lr) return std::unexpected(lr.error());
    Layout l = *lr;
    size_t b = varint_len(cell.key);
    // Four bytes of child page and two of pointer, besides the key varint.
    if (free_space(l) < b + 6) return false;
    size_t n = l.header.cell_count;
    // The first cell whose key is greater, by binary search as the descent finds children
    // (cells are in key order); the last cell first, so ascending splits take one probe.
    size_t j = n;
    if (n > 0) {
        auto last = interior_at(page, l, n - 1);
        if (!last) return std::unexpected(last.error());
        if (last->key > cell.key) {
            // The last cell is already known to be greater, so the answer is at most n - 1 and
            // that cell needs no second probe.
            size_t lo = 0, hi = n - 1;
            while (lo < hi) {
                const size_t mid = lo + (hi - lo) / 2;
                auto c = interior_at(page, l, mid);
                if (!c) return std::unexpected(c.error());
                if (c->key > cell.key)
                    hi = mid;
                else
                    lo = mid + 1;
            }
            j = lo;
        }
    }
    if (l.content < 4 + b) return std::unexpected(corrupt("Interior cell offset arithmetic underflow"));
    size_t start = l.content - (4 + b);
    put32(page.data() + start, cell.child_page);
    std::array<uint8_t, 9> v;
    varint_encode(cell.key, v);
    std::memcpy(page.data() + start + 4, v.data(), b);
    uint8_t* ptrs = page.data() + l.h + l.hs;
    std::memmove(ptrs + 2 * (j + 1), ptrs + 2 * j, 2 * (n - j));
    put16(ptrs + 2 * j, static_cast<uint16_t>(start));
    PageHeader h = l.header;
    h.cell_count = static_cast<uint16_t>(n + 1);
    h.content_start = static_cast<uint16_t>(start);
    write_header_at(page, l, h);
    return true;
}

namespace {

// Cell `index` where it lies, checked as parse_leaf_cell checks it, without copying it.
// A varint of one to three bytes within `avail` bytes at `b`: its value and length, and
// whether that is its shortest form; length 0 when it is longer or does not fit.
struct ShortVarint {
    uint64_t value = 0;
    size_t len = 0;
    bool shortest = true;
};
// Seven bits per byte, highest group first, with the top bit set on all but the last byte. 81 00
// gives (1 << 7) | 0 = 128 in its shortest form; 80 05 gives 5 in two bytes, which is not
// shortest.
inline ShortVarint short_varint(const uint8_t* b, size_t avail) {
    if (avail >= 1 && b[0] < 0x80) return {b[0], 1, true};
    // A leading 0x80 adds no bits: the value would fit one byte fewer.
    if (avail >= 2 && b[1] < 0x80) return {(uint64_t{b[0] & 0x7fu} << 7) | b[1], 2, b[0] != 0x80};
    if (avail >= 3 && b[1] >= 0x80 && b[2] < 0x80)
        return {(uint64_t{b[0] & 0x7fu} << 14) | (uint64_t{b[1] & 0x7fu} << 7) | b[2], 3, b[0] != 0x80};
    // Length 0 is no verdict on the bytes: leaf_cell_at then takes the full decoder, which accepts
    // longer varints or gives the error.
    return {};
}

// Returns a view: `local` points into the page, so an edit that moves or overwrites the cell makes
// the reference stale.
DbResult<LeafCellRef> leaf_cell_at(std::span<const uint8_t> page, const Layout& l, size_t index) {
    // The common cell (short varints, sound bounds) without the checked path, which reads it
    // the same way and gives the errors of every other one.
    if (index < l.header.cell_count) {
        const size_t p = get16(page.data() + l.h + l.hs + 2 * index);
        // The same bounds as in cell_offset. A failure here is not reported but falls through to
        // the checked path, which builds the proper error.
        if (p < l.end && p < page.size() && p >= l.content) {
            const uint8_t* b = page.data() + p;
            const size_t avail = l.end - p;
            const ShortVarint len = short_varint(b, avail);
            const ShortVarint key = len.len ? short_varint(b + len.len, avail - len.len) : ShortVarint{};
            const size_t start = len.len + key.len;
            // The order of the tests matters: once four bytes are known to remain for the overflow
            // pointer, the second subtraction cannot wrap, whatever length was stored.
            if (key.len && avail - start >= 4 && avail - start - 4 >= len.value) {
                LeafCellRef c;
                c.key = key.value;
                c.local = page.subspan(p + start, static_cast<size_t>(len.value));
                c.overflow = get32(b + start + len.value);
                c.offset = static_cast<uint16_t>(p);
                c.size = static_cast<uint16_t>(start + len.value + 4);
                c.canonical = len.shortest && key.shortest;
                return c;
            }
        }
    }
    auto at = cell_offset(page, l, index);
    if (!at) return std::unexpected(at.error());
    auto bytes = cell_bytes(page, l, *at);
    auto len = varint_decode(bytes);
    if (!len) return std::unexpected(len.error());
    auto key = varint_decode(bytes.subspan(len->second));
    if (!key) return std::unexpected(key.error());
    const size_t start = len->second + key->second;
    // Compared without wrap-around: the stored length may be anything.
    if (len->first > bytes.size() || bytes.size() - start < 4 || bytes.size() - start - 4 < len->first)
        return std::unexpected(corrupt("Truncated cell payload or overflow pointer"));
    const size_t local = static_cast<size_t>(len->first);
    LeafCellRef c;
    c.key = key->first;
    c.local = bytes.subspan(start, local);
    c.overflow = get32(bytes.data() + start + local);
    c.offset = static_cast<uint16_t>(*at);
    c.size = static_cast<uint16_t>(start + local + 4);
    // False when either varint is longer than it needs to be. `size` counts the bytes as stored,
    // so for such a cell it exceeds leaf_cell_size for the same key and payload.
    c.canonical = len->second == varint_len(len->first) && key->second == varint_len(key->first);
    return c;
}

}  // namespace

// Checks the header once and keeps the layout, so reading many cells does not repeat that work as
// the read_leaf_cell family does on each call. After an edit that changes the cell count or
// content start, open a new reader.
DbResult<LeafReader> LeafReader::open(std::span<const uint8_t> page, uint32_t page_no) {
    auto l = layout_of(page, page_no);
    if (!l) return std::unexpected(l.error());
    return LeafReader(page, *l);
}

DbResult<LeafCellRef> LeafReader::cell(size_t i) const { return leaf_cell_at(page_, layout_, i); }

DbResult<uint64_t> LeafReader::key(size_t i) const { return key_at(page_, layout_, i); }

// The qualified name is needed: a plain `search` would find this member function instead of the
// free one.
DbResult<LeafSearchResult> LeafReader::search(uint64_t key) const { return pelmora::search(page_, layout_, key); }

// Copies the bytes as they are and puts the pointer last, without looking at any key. The caller
// must append in ascending key order, or later binary searches go wrong. Nothing here depends on
// the leaf cell format, which is why append_interior_cell can use it too. False means no room and
// an unchanged page.
DbResult<bool> append_leaf_cell_bytes(std::span<uint8_t> page, uint32_t page_no, std::span<const uint8_t> cell) {
    auto lr = layout_of(page, page_no);
    if (!lr) return std::unexpected(lr.error());
    const Layout& l = *lr;
    if (free_space(l) < cell.size() + 2) return false;
    const size_t start = l.content - cell.size();
    std::memcpy(page.data() + start, cell.data(), cell.size());
    // array_end is the slot just past the last pointer; the free space test covered its two bytes.
    put16(page.data() + l.array_end, static_cast<uint16_t>(start));
    PageHeader h = l.header;
    h.cell_count = static_cast<uint16_t>(h.cell_count + 1);
    h.content_start = static_cast<uint16_t>(start);
    write_header_at(page, l, h);
    return true;
}

DbResult<bool> append_interior_cell(std::span<uint8_t> page, uint32_t page_no, const InteriorCell& cell) {
    // Four bytes of child page plus at most nine of key varint.
    std::array<uint8_t, 13> bytes;
    put32(bytes.data(), cell.child_page);
    std::array<uint8_t, 9> v;
    const size_t len = varint_encode(cell.key, v);
    std::memcpy(bytes.data() + 4, v.data(), len);
    return append_leaf_cell_bytes(page, page_no, std::span<const uint8_t>(bytes.data(), 4 + len));
}

namespace {

struct CellExtent {
    size_t offset = 0;
    size_t stored = 0;     // bytes the cell takes now
    size_t canonical = 0;  // bytes it takes once repacked
    uint64_t key = 0;
};

// Where cell `index` lies and what it takes now and once repacked.
DbResult<CellExtent> cell_extent(std::span<const uint8_t> page, const Layout& l, size_t index) {
    auto c = leaf_cell_at(page, l, index);
    if (!c) return std::unexpected(c.error());
    return CellExtent{c->offset, c->size, leaf_cell_size(c->key, c->local.size()), c->key};
}

// The extent of cell `index`, which must hold `key`.
DbResult<CellExtent> cell_holding(std::span<const uint8_t> page, const Layout& l, size_t index, uint64_t key) {
    auto e = cell_extent(page, l, index);
    if (!e) return std::unexpected(e.error());
    // Internal rather than Corrupted: the cell itself parses, but the caller's index and key no
    // longer belong together.
    if (e->key != key) return std::unexpected(DbError::internal("Leaf cell moved during an edit"));
    return e;
}

// Writes exactly leaf_cell_size(key, local.size()) bytes at `c` and checks no bounds, so the
// caller must have made that room first.
void write_leaf_cell_at(uint8_t* c, uint64_t key, std::span<const uint8_t> local, std::optional<uint32_t> overflow) {
    std::array<uint8_t, 9> v;
    size_t a = varint_encode(local.size(), v);
    std::memcpy(c, v.data(), a);
    size_t b = varint_encode(key, v);
    std::memcpy(c + a, v.data(), b);
    if (!local.empty()) std::memcpy(c + a + b, local.data(), local.size());
    put32(c + a + b + local.size(), overflow.value_or(0));
}

}  // namespace

DbResult<void> remove_leaf_cell_at(std::span<uint8_t> page, uint32_t page_no, size_t index, uint64_t key) {
    const LeafCellAt cell{index, key};
    return remove_leaf_cells_at(page, page_no, std::span<const LeafCellAt>(&cell, 1));
}

// Indexes refer to positions before any removal and must strictly ascend. Only pointers and the
// cell count change: the bodies stay as dead space and the content start does not move, so each
// removal adds just two bytes of free space. An error leaves the page untouched.
DbResult<void> remove_leaf_cells_at(std::span<uint8_t> page, uint32_t page_no, std::span<const LeafCellAt> cells) {
    auto lr = layout_of(page, page_no);
    if (!lr) return std::unexpected(lr.error());
    const Layout& l = *lr;
    // Every cell is checked before the first pointer moves.
    for (size_t i = 0; i < cells.size(); ++i) {
        // Refusing equal indexes matters as well: with a duplicate, `to` would be one less than
        // `from` and the move length below would wrap.
        if (i > 0 && cells[i].index <= cells[i - 1].index)
            return std::unexpected(DbError::internal("Leaf cells to remove out of order"));
        if (auto held = cell_holding(page, l, cells[i].index, cells[i].key); !held)
            return std::unexpected(held.error());
    }
    const size_t n = l.header.cell_count;
    uint8_t* ptrs = page.data() + l.h + l.hs;
    // The pointers between two removed cells close up behind those kept so far.
    size_t kept = cells.empty() ? n : cells.front().index;
    for (size_t i = 0; i < cells.size(); ++i) {
        const size_t from = cells[i].index + 1;
        const size_t to = i + 1 < cells.size() ? cells[i + 1].index : n;
        // With 6 cells and indexes 1 and 4 to remove, kept starts at 1; pointers 2 and 3 move to
        // slots 1 and 2, then pointer 5 moves to slot 3, leaving kept at 4.
        std::memmove(ptrs + 2 * kept, ptrs + 2 * from, 2 * (to - from));
        kept += to - from;
    }
    PageHeader h = l.header;
    h.cell_count = static_cast<uint16_t>(kept);
    write_header_at(page, l, h);
    return {};
}

// Swaps the cell's content while its index stays the same, by the cheapest way that fits:
// overwrite at equal size, shift the bodies below it, or repack the page. NoRoom is returned
// before anything is changed. `local` must not point into this page, since bodies may move before
// it is copied.
DbResult<CellReplaced> replace_leaf_cell_at(std::span<uint8_t> page, uint32_t page_no, size_t index, uint64_t key,
                                            std::span<const uint8_t> local, std::optional<uint32_t> overflow) {
    auto lr = layout_of(page, page_no);
    if (!lr) return std::unexpected(lr.error());
    Layout l = *lr;
    auto held = cell_holding(page, l, index, key);
    if (!held) return std::unexpected(held.error());
    const size_t size = leaf_cell_size(key, local.size());
    const size_t stored = held->stored;
    uint8_t* ptrs = page.data() + l.h + l.hs;
    if (size == stored) {
        write_leaf_cell_at(page.data() + held->offset, key, local, overflow);
        return CellReplaced::InPlace;
    }
    // The short circuit keeps `size - stored` from wrapping when the cell shrinks. No two bytes
    // are added for a pointer, because the cell already has one.
    if (size < stored || free_space(l) >= size - stored) {
        // The bytes stored below the cell move by the size difference and the new cell ends
        // where the old one did: the page stays as packed as it was, with no dead space to
        // repack later. A shrinking cell gives the gap zeroed bytes.
        const size_t off = held->offset;
        const size_t content = l.content;
        // With content 300, the cell at 350, stored 20 and size 25, content moves to 295 and the
        // cell to 345, so it still ends at 370. Adding before subtracting keeps the unsigned
        // values from dipping below zero.
        const size_t moved_content = content + stored - size;
        const size_t moved_off = off + stored - size;
        // Must come before the new cell is written: a growing cell starts lower and would
        // overwrite the end of the bodies below it.
        std::memmove(page.data() + moved_content, page.data() + content, off - content);
        if (size < stored) std::memset(page.data() + content, 0, stored - size);
        write_leaf_cell_at(page.data() + moved_off, key, local, overflow);
        // Bodies lie in no particular order, so every pointer is examined. Those below the old
        // cell follow the shift, those above it keep their value, and the replaced cell gets its
        // new start.
        for (size_t i = 0; i < l.header.cell_count; ++i) {
            const size_t p = get16(ptrs + 2 * i);
            if (i == index) put16(ptrs + 2 * i, static_cast<uint16_t>(moved_off));
            else if (p >= content && p < off) put16(ptrs + 2 * i, static_cast<uint16_t>(p + stored - size));
        }
        PageHeader h = l.header;
        h.content_start = static_cast<uint16_t>(moved_content);
        write_header_at(page, l, h);
        return CellReplaced::InPlace;
    }
    // Only a repack without the old cell can make room; it must then fit for sure.
    size_t used = 0;
    for (size_t i = 0; i < l.header.cell_count; ++i) {
        if (i == index) continue;
        auto e = cell_extent(page, l, i);
        if (!e) return std::unexpected(e.error());
        // Counts the repacked size, because defragment_leaf_page rewrites overlong varints in
        // shortest form and may so gain a few bytes.
        used += e->canonical;
    }
    // array_end still includes the pointer of the cell being replaced, so no further two bytes are
    // needed.
    if (l.array_end + used + size > l.end) return CellReplaced::NoRoom;
    // The old cell goes; its pointer is put back once the page is packed.
    if (auto r = remove_leaf_cell_at(page, page_no, index, key); !r) return std::unexpected(r.error());
    if (auto r = defragment_leaf_page(page, page_no); !r) return std::unexpected(r.error());
    auto packed = layout_of(page, page_no);
    if (!packed) return std::unexpected(packed.error());
    // The repack moved the content start and the removal lowered the cell count, so the earlier
    // layout no longer holds.
    l = *packed;
    const size_t n = l.header.cell_count;
    // Reopens the slot the removal closed, so the cells after it get their former indexes back.
    // The sum tested above already proved that this slot and the new body fit.
    std::memmove(ptrs + 2 * (index + 1), ptrs + 2 * index, 2 * (n - index));
    l.array_end += 2;
    ++l.header.cell_count;
    const size_t start = l.content - size;
    write_leaf_cell_at(page.data() + start, key, local, overflow);
    put16(ptrs + 2 * index, static_cast<uint16_t>(start));
    PageHeader h = l.header;
    h.content_start = static_cast<uint16_t>(start);
    write_header_at(page, l, h);
    return CellReplaced::InPlace;
}

// Looks the cell up by key and, unlike remove_leaf_cells_at, repacks at once. Offsets and views of
// the remaining cells taken before the call are therefore stale after it. An absent key gives
// false and leaves the page alone.
DbResult<bool> remove_leaf_cell(std::span<uint8_t> page, uint32_t page_no, uint64_t key) {
    auto lr = layout_of(page, page_no);
    if (!lr) return std::unexpected(lr.error());
    Layout l = *lr;
    auto found = search(page, l, key);
    if (!found) return std::unexpected(found.error());
    auto* f = std::get_if<Found>(&*found);
    if (!f) return false;
    size_t n = l.header.cell_count;
    uint8_t* ptrs = page.data() + l.h + l.hs;
    std::memmove(ptrs + 2 * f->index, ptrs + 2 * (f->index + 1), 2 * (n - f->index - 1));
    PageHeader h = l.header;
    h.cell_count = static_cast<uint16_t>(n - 1);
    write_header_at(page, l, h);
    auto d = defragment_leaf_page(page, page_no);
    if (!d) return std::unexpected(d.error());
    return true;
}

// Packs the bodies against the content end and keeps each cell's index. All cells are checked and
// staged before the page is written, so an error leaves it unchanged.
DbResult<void> defragment_leaf_page(std::span<uint8_t> page, uint32_t page_no) {
    auto lr = layout_of(page, page_no);
    if (!lr) return std::unexpected(lr.error());
    Layout l = *lr;
    size_t n = l.header.cell_count;
    // Cells are copied as they stand (each validated as parse_leaf_cell would) into a scratch
    // image packed from the content end, then back: no per-cell allocation. A cell whose
    // varints are not in their shortest form is re-encoded, as a parse and encode would.
    thread_local Bytes packed;
    // The buffer is kept per thread and still holds bytes of earlier calls below `off`; only the
    // part from `off` up, filled in this call, is copied back.
    packed.resize(page.size());
    // Moves down by each cell's size in index order: from an end of 1000, cells of 40 and 30 bytes
    // land at 960 and 930.
    size_t off = l.end;
    std::vector<uint16_t> offsets(n);
    for (size_t i = 0; i < n; ++i) {
        auto at = cell_offset(page, l, i);
        if (!at) return std::unexpected(at.error());
        auto bytes = cell_bytes(page, l, *at);
        auto len = varint_decode(bytes);
        if (!len) return std::unexpected(len.error());
        auto key = varint_decode(bytes.subspan(len->second));
        if (!key) return std::unexpected(key.error());
        const size_t start = len->second + key->second;
        if (len->first > bytes.size() || bytes.size() - start < 4 || bytes.size() - start - 4 < len->first)
            return std::unexpected(corrupt("Truncated cell payload or overflow pointer"));
        const size_t size = start + static_cast<size_t>(len->first) + 4;
        // Declared outside the branch below because `cell` may view it until the copy into the
        // scratch image.
        Bytes canonical;
        std::span<const uint8_t> cell = bytes.first(size);
        if (len->second != varint_len(len->first) || key->second != varint_len(key->first)) {
            auto c = parse_leaf_cell(bytes);
            if (!c) return std::unexpected(c.error());
            canonical = encode_leaf_cell(*c);
            cell = canonical;
        }
        // Pointers may share or overlap bodies, so the copies can add up to more than the page
        // holds; this stops them before they reach the pointer array.
        if (off < l.array_end + cell.size())
            return std::unexpected(corrupt("Cell offset underflow during defragmentation"));
        off -= cell.size();
        std::memcpy(packed.data() + off, cell.data(), cell.size());
        offsets[i] = static_cast<uint16_t>(off);
    }
    // Clears the whole gap, so no bytes of removed cells remain in the free space. The reserved
    // tail is neither cleared nor copied over.
    std::fill(page.begin() + l.array_end, page.begin() + off, uint8_t{0});
    std::memcpy(page.data() + off, packed.data() + off, l.end - off);
    uint8_t* ptrs = page.data() + l.h + l.hs;
    for (size_t i = 0; i < n; ++i) put16(ptrs + 2 * i, offsets[i]);
    PageHeader h = l.header;
    h.content_start = static_cast<uint16_t>(off);
    h.fragment_count = 0;
    write_header_at(page, l, h);
    return {};
}

// The child page has a fixed width, so it is overwritten where it lies and the key, the cell size
// and the pointers stay as they are. The right child is not a cell and has to be changed through
// the header.
DbResult<void> set_interior_child(std::span<uint8_t> page, uint32_t page_no, size_t index, uint32_t child) {
    auto lr = layout_of(page, page_no);
    if (!lr) return std::unexpected(lr.error());
    auto off = cell_offset(page, *lr, index);
    if (!off) return std::unexpected(off.error());
    // cell_offset vouches only for the first byte of the cell; the write needs four before the
    // tail.
    if (*off + 4 > lr->end) return std::unexpected(corrupt("Interior cell pointer out of bounds"));
    put32(page.data() + *off, child);
    return {};
}

}  // namespace pelmora
