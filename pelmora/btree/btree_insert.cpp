// Overflow chains, insert and splits.
#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/btree_internal.h"

namespace pelmora {
namespace {

DbError corrupt(std::string text) { return DbError::corrupted(std::move(text)); }

size_t chunk_capacity(const Pager& pager) { return size_t{pager.page_size()} - 46; }

// Bytes a leaf page can give to cells and their pointers.
size_t leaf_capacity(uint32_t page_no, size_t ps) { return ps - kPageTail - page_header_offset(page_no) - 8; }

// A cell on its way into a split page: its key and its stored bytes.
struct Piece {
    uint64_t key = 0;
    std::span<const uint8_t> bytes;
    [[nodiscard]] size_t cost() const { return bytes.size() + 2; }
};

// A fresh leaf image holding `cells` in order; page 1 keeps the database header bytes. The
// bytes are what appending the cells one by one gives: each below the one before, its
// pointer after the one before.
DbResult<PageImage> build_leaf(uint32_t page_no, size_t ps, std::span<const Piece> cells,
                               std::span<const std::byte> old, const char* overflow_text) {
    PageImage img(ps, std::byte{0});
    if (page_no == 1) std::memcpy(img.data(), old.data(), std::min<size_t>(100, old.size()));
    auto page = as_u8(std::span<std::byte>(img));
    init_leaf_page(page, page_no);
    size_t content = ps - kPageTail;
    size_t pointer = page_header_offset(page_no) + 8;
    for (const Piece& c : cells) {
        if (content < pointer + 2 + c.bytes.size()) return std::unexpected(corrupt(overflow_text));
        content -= c.bytes.size();
        std::memcpy(page.data() + content, c.bytes.data(), c.bytes.size());
        page[pointer] = static_cast<uint8_t>(content);
        page[pointer + 1] = static_cast<uint8_t>(content >> 8);
        pointer += 2;
    }
    auto hdr = read_page_header(page, page_no);
    if (!hdr) return std::unexpected(hdr.error());
    hdr->cell_count = static_cast<uint16_t>(cells.size());
    hdr->content_start = static_cast<uint16_t>(content);
    if (auto w = write_page_header(page, page_no, *hdr); !w) return std::unexpected(w.error());
    return img;
}

// The rightmost leaf of a tree as an insert found it: keys above `bound` reach it from the root
// through right children only, so ascending inserts go straight there. Valid while the
// pager's layout stamp is the one it was taken under: whole-page writes, allocation, freeing
// and rollbacks move the stamp on, and so does every insert that did more than add a cell to
// a leaf. In-place changes of leaf cells (inserts, deletes, edits) leave the path as it was.
struct RightEdge {
    const Pager* pager = nullptr;
    uint64_t stamp = 0;
    uint32_t root = 0;
    uint32_t leaf = 0;
    uint64_t bound = 0;
};

// A few trees per thread: a table and its indexes, or the catalog beside them.
thread_local std::array<RightEdge, 4> right_edges;
thread_local size_t next_right_edge = 0;

RightEdge* find_right_edge(const Pager& pager, uint32_t root) {
    for (RightEdge& e : right_edges)
        if (e.pager == &pager && e.root == root && e.stamp == pager.layout_stamp()) return &e;
    return nullptr;
}

void remember_right_edge(const Pager& pager, uint32_t root, uint32_t leaf, uint64_t bound) {
    RightEdge* slot = nullptr;
    for (RightEdge& e : right_edges)
        if (e.pager == &pager && e.root == root) slot = &e;
    if (!slot) {
        slot = &right_edges[next_right_edge];
        next_right_edge = (next_right_edge + 1) % right_edges.size();
    }
    *slot = RightEdge{&pager, pager.layout_stamp(), root, leaf, bound};
}

struct InsertState {
    Pager& pager;
    bool refuse_existing = false;  // a key already in the tree is left alone (and `present` set)
    bool present = false;
    bool retry = false;  // the pending cell was not placed: insert again from the root
    bool reshaped = false;      // a leaf was full: pages were split, shared or rebuilt
    uint32_t right_leaf = 0;    // the rightmost leaf that took the cell as it was, 0: none
    // Stored bytes of cells whose varints were not in their shortest form, and of the pending
    // cell, kept for the pieces that point into them: growing the vector moves each Bytes,
    // which keeps its bytes where they are. (A deque would allocate for every insert.)
    std::vector<Bytes> reencoded;
    std::vector<Piece> pieces;
    std::vector<size_t> prefix;
};

struct Gathered {
    size_t count = 0;              // cells on the page
    std::optional<uint64_t> last;  // key of its last cell
};

// Appends the cells of a leaf image to `out` in pointer order, leaving out the cell of key
// `skip` (the one the pending cell replaces).
DbResult<Gathered> gather_cells(InsertState& st, std::span<const uint8_t> page, uint32_t p, uint64_t skip,
                                std::vector<Piece>& out) {
    auto reader = LeafReader::open(page, p);
    if (!reader) return std::unexpected(reader.error());
    Gathered g{reader->count(), std::nullopt};
    std::optional<uint64_t>& last = g.last;
    for (size_t i = 0; i < reader->count(); ++i) {
        auto c = reader->cell(i);
        if (!c) return std::unexpected(c.error());
        last = c->key;
        if (c->key == skip) continue;
        // Cells move as the bytes they are stored as; a cell whose varints are not in their
        // shortest form is encoded again, as parsing and encoding it would.
        auto bytes = page.subspan(c->offset, c->size);
        if (!c->canonical) {
            auto parsed = parse_leaf_cell(bytes);
            if (!parsed) return std::unexpected(parsed.error());
            st.reencoded.push_back(encode_leaf_cell(*parsed));
            bytes = st.reencoded.back();
        }
        out.push_back(Piece{c->key, bytes});
    }
    return g;
}

// Puts the pending cell into `cells` (sorted, without its key) at its place; answers that place.
DbResult<size_t> place_pending(InsertState& st, std::vector<Piece>& cells, const LeafCell& x) {
    // Pointer order is key order on a sound page; a page that is not is damaged.
    for (size_t i = 1; i < cells.size(); ++i)
        if (cells[i - 1].key >= cells[i].key) return std::unexpected(corrupt("Leaf cells out of key order"));
    st.reencoded.push_back(encode_leaf_cell(x));
    auto pos = std::lower_bound(cells.begin(), cells.end(), x.row_id, [](const Piece& c, uint64_t k) { return c.key < k; });
    const size_t at = static_cast<size_t>(pos - cells.begin());
    cells.insert(pos, Piece{x.row_id, st.reencoded.back()});
    return at;
}

void fill_prefix(InsertState& st) {
    st.prefix.assign(st.pieces.size() + 1, 0);
    for (size_t i = 0; i < st.pieces.size(); ++i) st.prefix[i + 1] = st.prefix[i] + st.pieces[i].cost();
}

// The cut in [from, to] closest to `target` bytes of st.pieces with at most `cap_left` bytes
// between st.prefix[base] and it and at most `cap_right` after it.
std::optional<size_t> best_cut(const InsertState& st, size_t base, size_t from, size_t to, size_t target,
                               size_t cap_left, size_t cap_right) {
    std::optional<size_t> cut;
    size_t best = SIZE_MAX;
    for (size_t h = from; h <= to; ++h) {
        const size_t left = st.prefix[h] - st.prefix[base], right = st.prefix.back() - st.prefix[h];
        if (left > cap_left || right > cap_right) continue;
        const size_t diff = left > target ? left - target : target - left;
        if (diff < best) {
            best = diff;
            cut = h;
        }
    }
    return cut;
}

DbResult<std::optional<BTreeSplit>> split_leaf(InsertState& st, uint32_t p, const PageImage& image, const LeafCell& x,
                                               bool rightmost) {
    Pager& pager = st.pager;
    size_t ps = pager.page_size();
    auto page = as_u8(std::span<const std::byte>(image));
    st.reencoded.clear();
    std::vector<Piece> old;
    auto gathered = gather_cells(st, page, p, x.row_id, old);
    if (!gathered) return std::unexpected(gathered.error());
    const size_t n = gathered->count;
    const uint64_t last_key = gathered->last.value_or(0);
    st.pieces = old;
    auto placed = place_pending(st, st.pieces, x);
    if (!placed) return std::unexpected(placed.error());
    const size_t xi = *placed;
    fill_prefix(st);
    const std::vector<Piece>& cells = st.pieces;
    size_t total = st.prefix.back();
    size_t cap_p = leaf_capacity(p, ps), cap_r = leaf_capacity(2, ps);
    const std::span<const Piece> all(cells);

    // Dead space of earlier replacements may be all that is missing: repack, no split.
    if (total <= cap_p) {
        auto img = build_leaf(p, ps, all, image, "Leaf cell exceeds page capacity on left split page");
        if (!img) return std::unexpected(img.error());
        if (auto w = pager.write_page(p, std::move(*img)); !w) return std::unexpected(w.error());
        return std::nullopt;
    }

    // Ascending keys at the tree's right edge: the full page stays as it is and the new cell
    // starts a fresh leaf.
    if (rightmost && p != 1 && n >= 2 && xi == old.size() && !old.empty() && x.row_id > last_key) {
        auto r = pager.allocate_page();
        if (!r) return std::unexpected(r.error());
        auto img = build_leaf(*r, ps, all.last(1), image, "Leaf cell exceeds page capacity on right-append split");
        if (!img) return std::unexpected(img.error());
        if (auto w = pager.write_page(*r, std::move(*img)); !w) return std::unexpected(w.error());
        return BTreeSplit{*r, last_key};
    }

    // Halves by bytes: the most even cut that fits both pages.
    std::optional<size_t> cut = best_cut(st, 0, 1, cells.size() - 1, total / 2, cap_p, cap_r);
    std::span<const Piece> source = all;
    size_t left_end = 0;
    uint64_t separator = 0;
    if (cut) {
        left_end = *cut;
        separator = cells[*cut - 1].key;
    } else {
        // No two pages hold all cells (small pages, one large cell between large
        // neighbours): split the old cells at the new key and let the caller insert again,
        // which then lands beside cells of one side only.
        source = old;
        left_end = xi;
        if (xi > 0) {
            separator = old[xi - 1].key;
        } else if (x.row_id > 0) {
            separator = x.row_id - 1;
        } else {
            return std::unexpected(corrupt("Leaf cell exceeds page capacity on left split page"));
        }
        st.retry = true;
    }
    auto r = pager.allocate_page();
    if (!r) return std::unexpected(r.error());
    auto right = build_leaf(*r, ps, source.subspan(left_end), image, "Leaf cell exceeds page capacity on right split page");
    if (!right) return std::unexpected(right.error());
    if (auto w = pager.write_page(*r, std::move(*right)); !w) return std::unexpected(w.error());
    auto left = build_leaf(p, ps, source.first(left_end), image, "Leaf cell exceeds page capacity on left split page");
    if (!left) return std::unexpected(left.error());
    if (auto w = pager.write_page(p, std::move(*left)); !w) return std::unexpected(w.error());
    return BTreeSplit{*r, separator};
}

// A full leaf at the tree's right edge taking a key above all of its own (ascending inserts)
// stays as it is, and the new cell starts a fresh leaf: read in place, nothing copied. None
// when that does not apply (page 1, fewer than two cells, a smaller key, or dead space of
// earlier replacements that a repack would turn into room).
DbResult<std::optional<BTreeSplit>> append_at_right_edge(InsertState& st, uint32_t p, uint64_t key,
                                                         std::span<const uint8_t> local,
                                                         std::optional<uint32_t> overflow) {
    Pager& pager = st.pager;
    if (p == 1) return std::optional<BTreeSplit>{};
    const size_t ps = pager.page_size();
    auto last = pager.with_page(p, [&](uint32_t no, std::span<const std::byte> img) -> DbResult<std::optional<uint64_t>> {
        auto reader = LeafReader::open(as_u8(img), no);
        if (!reader) return std::unexpected(reader.error());
        const size_t n = reader->count();
        if (n < 2) return std::optional<uint64_t>{};
        auto k = reader->key(n - 1);
        if (!k) return std::unexpected(k.error());
        if (key <= *k) return std::optional<uint64_t>{};
        size_t live = leaf_cell_size(key, local.size()) + 2;
        for (size_t i = 0; i < n; ++i) {
            auto c = reader->cell(i);
            if (!c) return std::unexpected(c.error());
            live += size_t{c->size} + 2;
        }
        if (live <= leaf_capacity(no, ps)) return std::optional<uint64_t>{};
        return std::optional<uint64_t>(*k);
    });
    if (!last) return std::unexpected(last.error());
    if (!*last) return std::optional<BTreeSplit>{};
    auto r = pager.allocate_page();
    if (!r) return std::unexpected(r.error());
    auto put = pager.modify_page(*r, [&](uint32_t no, std::span<std::byte> img) -> DbResult<bool> {
        auto page = as_u8(img);
        init_leaf_page(page, no);
        auto in = insert_leaf_cell(page, no, key, local, overflow);
        if (!in) return std::unexpected(in.error());
        return in->inserted;
    });
    if (!put) return std::unexpected(put.error());
    if (!*put) return std::unexpected(corrupt("Leaf cell exceeds page capacity on right-append split"));
    return std::optional<BTreeSplit>(BTreeSplit{*r, **last});
}

// What balancing a full leaf with its neighbours left for the parent to do.
struct Shared {
    enum class Kind { NotTaken, Done, RightSplit } kind = Kind::NotTaken;
    ChildChoice ref;    // RightSplit: the parent's reference to the page that split
    BTreeSplit split{};
};

// Interior page `parent` with the keys of cells `first`, `first` + 1, ... set to `keys`,
// rebuilt when a key's length changes; none when the rebuilt page would not hold its cells.
DbResult<std::optional<PageImage>> with_interior_keys(Pager& pager, uint32_t parent, size_t first,
                                                      std::span<const uint64_t> keys) {
    auto image = pager.get_page(parent);
    if (!image) return std::unexpected(image.error());
    auto page = as_u8(std::span<std::byte>(*image));
    auto hdr = read_page_header(page, parent);
    if (!hdr) return std::unexpected(hdr.error());
    bool same_lengths = true;
    for (size_t j = 0; j < keys.size(); ++j) {
        auto ptr = read_cell_pointer(page, parent, first + j);
        if (!ptr) return std::unexpected(ptr.error());
        if (size_t{*ptr} + 4 >= page.size()) return std::unexpected(corrupt("Interior cell pointer out of bounds"));
        auto old_len = varint_decode(page.subspan(*ptr + 4));
        if (!old_len) return std::unexpected(old_len.error());
        if (old_len->second != varint_len(keys[j])) same_lengths = false;
    }
    if (same_lengths) {
        for (size_t j = 0; j < keys.size(); ++j) {
            auto ptr = read_cell_pointer(page, parent, first + j);
            if (!ptr) return std::unexpected(ptr.error());
            std::array<uint8_t, 9> v;
            const size_t len = varint_encode(keys[j], v);
            std::memcpy(page.data() + *ptr + 4, v.data(), len);
        }
        return std::optional<PageImage>(std::move(*image));
    }
    std::vector<InteriorCell> cells;
    cells.reserve(hdr->cell_count);
    size_t need = 0;
    for (size_t i = 0; i < hdr->cell_count; ++i) {
        auto c = read_interior_cell(page, parent, i);
        if (!c) return std::unexpected(c.error());
        if (i >= first && i - first < keys.size()) c->key = keys[i - first];
        need += 6 + varint_len(c->key);
        cells.push_back(*c);
    }
    const size_t room = pager.page_size() - kPageTail - page_header_offset(parent) - 12;
    if (need > room) return std::optional<PageImage>{};
    PageImage fresh(pager.page_size(), std::byte{0});
    if (parent == 1) std::memcpy(fresh.data(), image->data(), 100);
    auto out = as_u8(std::span<std::byte>(fresh));
    init_interior_page(out, parent, hdr->right_child.value_or(0));
    for (const InteriorCell& c : cells) {
        auto ok = append_interior_cell(out, parent, c);
        if (!ok) return std::unexpected(ok.error());
        if (!*ok) return std::optional<PageImage>{};
    }
    return std::optional<PageImage>(std::move(fresh));
}

// A full leaf under interior page `parent` (reached through `choice`) balances its cells and
// the pending one with its neighbours under the same parent: up to three leaves side by side,
// the full one among them. When they hold every cell with about three cells' worth of room left
// on each, the cells are spread evenly over the same pages; otherwise over one page more, placed
// after them, so that inserts in random order neither share the same cells out again and
// again between nearly full pages nor leave pages half empty. The parent's keys between the
// group's pages are changed here; the new page reaches the parent as a split of the group's
// last page. NotTaken (nothing changed) when there is no neighbour leaf, or the cells or the
// parent's new keys do not fit.
DbResult<Shared> share_leaf(InsertState& st, uint32_t parent, const PageHeader& hdr, const ChildChoice& choice,
                            const LeafCell& x) {
    Pager& pager = st.pager;
    const size_t ps = pager.page_size();
    const size_t n = hdr.cell_count;  // children 0 .. n, child n being the right child
    const size_t cap = leaf_capacity(2, ps);
    if (n == 0) return Shared{};
    const size_t at = choice.index.value_or(n);
    size_t first = at == 0 ? 0 : at - 1;
    const size_t last = std::min(first + 2, n);
    if (last - first < 2 && first > 0) first = last >= 2 ? last - 2 : 0;
    const size_t k = last - first + 1;
    if (k < 2) return Shared{};
    // The group's pages, their images and the parent's reference to each.
    std::array<ChildChoice, 3> refs;
    std::array<PageImage, 3> images;
    auto children = pager.with_page(parent, [&](uint32_t no, std::span<const std::byte> img) -> DbResult<void> {
        for (size_t j = 0; j < k; ++j) {
            const size_t i = first + j;
            if (i == at) {
                refs[j] = choice;
                continue;
            }
            if (i == n) {
                refs[j] = ChildChoice{hdr.right_child.value_or(0), std::nullopt};
                continue;
            }
            auto c = read_interior_cell(as_u8(img), no, i);
            if (!c) return std::unexpected(c.error());
            refs[j] = ChildChoice{c->child_page, i};
        }
        return {};
    });
    if (!children) return std::unexpected(children.error());
    for (size_t j = 0; j < k; ++j) {
        const uint32_t page = refs[j].child;
        if (page <= 1) return Shared{};
        for (size_t q = 0; q < j; ++q)
            if (refs[q].child == page) return Shared{};
        auto img = pager.get_page(page);
        if (!img) return std::unexpected(img.error());
        auto h = read_page_header(as_u8(std::span<const std::byte>(*img)), page);
        if (!h) return std::unexpected(h.error());
        if (h->kind != 2) return Shared{};
        images[j] = std::move(*img);
    }

    st.reencoded.clear();
    st.pieces.clear();
    for (size_t j = 0; j < k; ++j)
        if (auto g = gather_cells(st, as_u8(std::span<const std::byte>(images[j])), refs[j].child, x.row_id, st.pieces); !g)
            return std::unexpected(g.error());
    if (auto placed = place_pending(st, st.pieces, x); !placed) return std::unexpected(placed.error());
    fill_prefix(st);
    const size_t count = st.pieces.size(), total = st.prefix.back();

    // Cuts spreading the cells evenly over `pages` pages, each holding at least one cell.
    auto spread = [&](size_t pages) -> std::optional<std::vector<size_t>> {
        if (count < pages) return std::nullopt;
        std::vector<size_t> cuts;
        size_t base = 0;
        for (size_t j = 0; j + 1 < pages; ++j) {
            const size_t rest = pages - 1 - j;
            auto cut = best_cut(st, base, base + 1, count - rest, (total - st.prefix[base]) / (pages - j), cap, rest * cap);
            if (!cut) return std::nullopt;
            cuts.push_back(*cut);
            base = *cut;
        }
        cuts.push_back(count);
        return cuts;
    };
    // Room left on each page of an even spread, about three more of the group's cells: with
    // less the group takes one page more. Each share reads and rewrites the neighbours, which
    // are seldom cached when keys come in random order; with room for one cell only, the same
    // cells were shared out again every few inserts (a share for one insert in ten). Three
    // cost a table about 4 % more pages and save about 7 % of the reads and writes of
    // random inserts; more room saves little more and leaves the leaves emptier still.
    const size_t slack = 3 * total / count;
    std::optional<std::vector<size_t>> cuts;
    if (total + k * slack <= k * cap) cuts = spread(k);
    if (!cuts) cuts = spread(k + 1);
    if (!cuts) return Shared{};
    const size_t pages = cuts->size();

    // The parent's keys between the group's own pages.
    std::array<uint64_t, 2> keys{};
    for (size_t j = 0; j + 1 < k; ++j) keys[j] = st.pieces[(*cuts)[j] - 1].key;
    auto parent_img = with_interior_keys(pager, parent, first, std::span<const uint64_t>(keys.data(), k - 1));
    if (!parent_img) return std::unexpected(parent_img.error());
    if (!*parent_img) return Shared{};
    std::optional<uint32_t> added;
    if (pages > k) {
        auto page = pager.allocate_page();
        if (!page) return std::unexpected(page.error());
        added = *page;
    }
    const std::span<const Piece> all(st.pieces);
    std::array<PageImage, 4> built;
    for (size_t j = 0; j < pages; ++j) {
        const size_t from = j == 0 ? 0 : (*cuts)[j - 1];
        const uint32_t page = j < k ? refs[j].child : *added;
        auto img = build_leaf(page, ps, all.subspan(from, (*cuts)[j] - from), images[std::min(j, k - 1)],
                              j == 0 ? "Leaf cell exceeds page capacity on left split page"
                                     : "Leaf cell exceeds page capacity on right split page");
        if (!img) return std::unexpected(img.error());
        built[j] = std::move(*img);
    }
    // Every new page is written before a page refers to it.
    if (added)
        if (auto w = pager.write_page(*added, std::move(built[k])); !w) return std::unexpected(w.error());
    for (size_t j = 0; j < k; ++j)
        if (auto w = pager.write_page(refs[j].child, std::move(built[j])); !w) return std::unexpected(w.error());
    if (auto w = pager.write_page(parent, std::move(**parent_img)); !w) return std::unexpected(w.error());
    if (!added) return Shared{Shared::Kind::Done, {}, {}};
    return Shared{Shared::Kind::RightSplit, refs[k - 1], BTreeSplit{*added, st.pieces[(*cuts)[k - 1] - 1].key}};
}

DbResult<BTreeSplit> split_interior(Pager& pager, uint32_t p, const PageImage& image, InteriorCell pending,
                                    bool replace_right_child, uint32_t new_right) {
    size_t ps = pager.page_size();
    auto page = as_u8(std::span<const std::byte>(image));
    auto hdr = read_page_header(page, p);
    if (!hdr) return std::unexpected(hdr.error());
    std::vector<InteriorCell> cells;
    cells.reserve(hdr->cell_count + 1u);
    for (size_t i = 0; i < hdr->cell_count; ++i) {
        auto c = read_interior_cell(page, p, i);
        if (!c) return std::unexpected(c.error());
        cells.push_back(*c);
    }
    cells.push_back(pending);
    std::stable_sort(cells.begin(), cells.end(),
                     [](const InteriorCell& a, const InteriorCell& b) { return a.key < b.key; });
    size_t h = cells.size() / 2;
    InteriorCell mid = cells[h];

    auto build = [&](uint32_t page_no, uint32_t right, size_t from, size_t to) -> DbResult<PageImage> {
        PageImage img(ps, std::byte{0});
        if (page_no == 1) std::memcpy(img.data(), image.data(), 100);
        auto out = as_u8(std::span<std::byte>(img));
        init_interior_page(out, page_no, right);
        for (size_t i = from; i < to; ++i) {
            auto ok = insert_interior_cell(out, page_no, cells[i]);
            if (!ok) return std::unexpected(ok.error());
            if (!*ok) return std::unexpected(corrupt("Interior cell exceeds page capacity on split"));
        }
        return img;
    };
    auto w = pager.allocate_page();
    if (!w) return std::unexpected(w.error());
    auto upper = build(*w, replace_right_child ? new_right : hdr->right_child.value_or(0), h + 1, cells.size());
    if (!upper) return std::unexpected(upper.error());
    if (auto r = pager.write_page(*w, std::move(*upper)); !r) return std::unexpected(r.error());
    auto lower = build(p, mid.child_page, 0, h);
    if (!lower) return std::unexpected(lower.error());
    if (auto r = pager.write_page(p, std::move(*lower)); !r) return std::unexpected(r.error());
    return BTreeSplit{*w, mid.key};
}

// A page on the way down: its header and, for an interior page, the child `key` goes to;
// for a leaf when asked, whether it holds `key`. All read in one visit.
struct PageVisit {
    PageHeader hdr;
    std::optional<ChildChoice> choice;
    bool holds_key = false;
};

// Whether a leaf image holds `key`.
DbResult<bool> leaf_holds(std::span<const uint8_t> page, uint32_t no, uint64_t key) {
    auto reader = LeafReader::open(page, no);
    if (!reader) return std::unexpected(reader.error());
    auto s = reader->search(key);
    if (!s) return std::unexpected(s.error());
    return std::holds_alternative<Found>(*s);
}

DbResult<PageVisit> visit_page(Pager& pager, uint32_t p, uint64_t key, bool probe_leaf) {
    return pager.with_page(p, [&](uint32_t no, std::span<const std::byte> img) -> DbResult<PageVisit> {
        auto page = as_u8(img);
        auto hdr = read_page_header(page, no);
        if (!hdr) return std::unexpected(hdr.error());
        PageVisit v{*hdr, std::nullopt, false};
        if (hdr->kind == 1) {
            auto c = find_child_page(page, no, *hdr, key);
            if (!c) return std::unexpected(c.error());
            v.choice = *c;
        } else if (hdr->kind == 2 && probe_leaf) {
            auto held = leaf_holds(page, no, key);
            if (!held) return std::unexpected(held.error());
            v.holds_key = *held;
        }
        return v;
    });
}

// `rightmost`: every step down to `p` took the right child, so `p` holds the tree's largest keys.
// `at` is p's visit, which the caller has made already.
DbResult<std::optional<BTreeSplit>> insert_into_page(InsertState& st, uint32_t p, const PageVisit& at, uint64_t key,
                                                     std::span<const uint8_t> local, std::optional<uint32_t> overflow, int depth,
                                                     bool rightmost) {
    Pager& pager = st.pager;
    const PageHeader& hdr = at.hdr;
    if (depth >= kMaxTreeDepth) return std::unexpected(corrupt(tree_too_deep_text()));
    // A leaf takes the cell where it has room; answers whether it did.
    auto into_leaf = [&](uint32_t leaf) -> DbResult<bool> {
        auto out = pager.modify_page(leaf, [&](uint32_t no, std::span<std::byte> img) {
            return insert_leaf_cell(as_u8(img), no, key, local, overflow);
        });
        if (!out) return std::unexpected(out.error());
        if (out->overflow_page) {
            if (auto f = free_overflow_chain(pager, *out->overflow_page); !f) return std::unexpected(f.error());
        }
        return out->inserted;
    };
    auto split_alone = [&](uint32_t leaf, bool at_right_edge) -> DbResult<std::optional<BTreeSplit>> {
        auto copy = pager.get_page(leaf);
        if (!copy) return std::unexpected(copy.error());
        return split_leaf(st, leaf, *copy, LeafCell{key, Bytes(local.begin(), local.end()), overflow}, at_right_edge);
    };
    if (hdr.kind == 2) {
        // A leaf reached here has no parent: it is the root.
        if (at.holds_key) {
            st.present = true;
            return std::nullopt;
        }
        auto in = into_leaf(p);
        if (!in) return std::unexpected(in.error());
        if (*in) {
            st.right_leaf = p;
            return std::nullopt;
        }
        st.reshaped = true;
        if (rightmost) {
            auto appended = append_at_right_edge(st, p, key, local, overflow);
            if (!appended) return std::unexpected(appended.error());
            if (*appended) return *appended;
        }
        return split_alone(p, rightmost);
    }
    if (hdr.kind != 1)
        return std::unexpected(corrupt(fmt::format("Invalid page type for insertion: {}", page_type_name(hdr.kind))));

    ChildChoice ref = *at.choice;
    const bool child_rightmost = rightmost && !ref.index;
    auto child = visit_page(pager, ref.child, key, st.refuse_existing);
    if (!child) return std::unexpected(child.error());
    std::optional<BTreeSplit> below;
    if (child->hdr.kind == 2) {
        if (child->holds_key) {
            st.present = true;
            return std::nullopt;
        }
        auto in = into_leaf(ref.child);
        if (!in) return std::unexpected(in.error());
        if (*in) {
            if (child_rightmost) st.right_leaf = ref.child;
            return std::nullopt;
        }
        st.reshaped = true;
        // Full: ascending keys at the right edge start a new leaf; others share with a neighbour.
        if (child_rightmost) {
            auto appended = append_at_right_edge(st, ref.child, key, local, overflow);
            if (!appended) return std::unexpected(appended.error());
            below = *appended;
        }
        if (!below) {
            auto shared = share_leaf(st, p, hdr, ref, LeafCell{key, Bytes(local.begin(), local.end()), overflow});
            if (!shared) return std::unexpected(shared.error());
            if (shared->kind == Shared::Kind::Done) return std::nullopt;
            if (shared->kind == Shared::Kind::RightSplit) {
                ref = shared->ref;
                below = shared->split;
            } else {
                auto split = split_alone(ref.child, child_rightmost);
                if (!split) return std::unexpected(split.error());
                below = *split;
            }
        }
    } else {
        auto split = insert_into_page(st, ref.child, *child, key, local, overflow, depth + 1, child_rightmost);
        if (!split) return std::unexpected(split.error());
        below = *split;
    }
    if (!below) return std::nullopt;
    const uint32_t c = ref.child;
    BTreeSplit split = *below;
    InteriorCell cell{c, split.separator};
    bool inserted = false;
    if (ref.index) {
        size_t i = *ref.index;
        auto set = pager.modify_page(p, [&](uint32_t no, std::span<std::byte> img) {
            return set_interior_child(as_u8(img), no, i, split.right_page);
        });
        if (!set) return std::unexpected(set.error());
        auto ins = pager.modify_page(p, [&](uint32_t no, std::span<std::byte> img) {
            return insert_interior_cell(as_u8(img), no, cell);
        });
        if (!ins) return std::unexpected(ins.error());
        inserted = *ins;
    } else {
        auto ins = pager.modify_page(p, [&](uint32_t no, std::span<std::byte> img) -> DbResult<bool> {
            auto page = as_u8(img);
            auto ok = insert_interior_cell(page, no, cell);
            if (!ok || !*ok) return ok;
            auto h = read_page_header(page, no);
            if (!h) return std::unexpected(h.error());
            h->right_child = split.right_page;
            if (auto w = write_page_header(page, no, *h); !w) return std::unexpected(w.error());
            return true;
        });
        if (!ins) return std::unexpected(ins.error());
        inserted = *ins;
    }
    if (inserted) return std::nullopt;
    auto copy = pager.get_page(p);
    if (!copy) return std::unexpected(copy.error());
    auto up = split_interior(pager, p, *copy, cell, !ref.index, split.right_page);
    if (!up) return std::unexpected(up.error());
    return *up;
}

DbResult<void> split_root(Pager& pager, uint32_t r, const BTreeSplit& split) {
    size_t ps = pager.page_size();
    auto l = pager.allocate_page();
    if (!l) return std::unexpected(l.error());
    auto image = pager.get_page(r);
    if (!image) return std::unexpected(image.error());
    if (r != 1) {
        if (auto w = pager.write_page(*l, *image); !w) return std::unexpected(w.error());
    } else {
        // Page 1's tree starts behind the database header; L's starts at byte 0.
        auto src = as_u8(std::span<const std::byte>(*image));
        auto hdr = read_page_header(src, r);
        if (!hdr) return std::unexpected(hdr.error());
        PageImage moved(ps, std::byte{0});
        auto dst = as_u8(std::span<std::byte>(moved));
        if (hdr->kind == 1) {
            init_interior_page(dst, *l, hdr->right_child.value_or(0));
            for (size_t i = 0; i < hdr->cell_count; ++i) {
                auto c = read_interior_cell(src, r, i);
                if (!c) return std::unexpected(c.error());
                if (auto ok = insert_interior_cell(dst, *l, *c); !ok) return std::unexpected(ok.error());
            }
        } else {
            init_leaf_page(dst, *l);
            for (size_t i = 0; i < hdr->cell_count; ++i) {
                auto c = read_leaf_cell(src, r, i);
                if (!c) return std::unexpected(c.error());
                if (auto ok = insert_leaf_cell_record(dst, *l, *c); !ok) return std::unexpected(ok.error());
            }
        }
        if (auto w = pager.write_page(*l, moved); !w) return std::unexpected(w.error());
    }
    PageImage root(ps, std::byte{0});
    auto dst = as_u8(std::span<std::byte>(root));
    init_interior_page(dst, r, split.right_page);
    if (auto ok = insert_interior_cell(dst, r, InteriorCell{*l, split.separator}); !ok)
        return std::unexpected(ok.error());
    return pager.write_page(r, root);
}

DbResult<void> descend_and_insert(InsertState& st, uint32_t root, uint64_t key, std::span<const uint8_t> local,
                                  std::optional<uint32_t> overflow) {
    // One retry at most: after a three-way split the cell lands beside one side only.
    for (int attempt = 0; attempt < 3; ++attempt) {
        st.retry = false;
        st.right_leaf = 0;
        auto root_visit = visit_page(st.pager, root, key, st.refuse_existing);
        if (!root_visit) return std::unexpected(root_visit.error());
        auto split = insert_into_page(st, root, *root_visit, key, local, overflow, 0, true);
        if (!split) return std::unexpected(split.error());
        if (*split) {
            if (auto r = split_root(st.pager, root, **split); !r) return r;
        }
        if (!st.retry || st.present) return {};
    }
    return std::unexpected(DbError::internal("B-tree insert did not place its cell"));
}

}  // namespace

const char* tree_too_deep_text() { return "B-tree deeper than 64 levels"; }

void read_ahead_from(Pager& pager, uint32_t first, uint32_t count) {
    std::array<uint32_t, kReadAheadRun> run{};
    const uint32_t n = std::min(count, kReadAheadRun);
    for (uint32_t i = 0; i < n; ++i) run[i] = first + i;
    pager.read_ahead(std::span(run).first(n));
}

DbResult<uint32_t> write_overflow_chain(Pager& pager, std::span<const uint8_t> bytes) {
    size_t ps = pager.page_size();
    if (ps <= 46) return std::unexpected(corrupt("Page size too small for overflow chaining"));
    size_t cap = chunk_capacity(pager);
    uint32_t first = 0, prev = 0;
    for (size_t at = 0; at < bytes.size();) {
        size_t len = std::min(cap, bytes.size() - at);
        auto page = pager.allocate_page();
        if (!page) return std::unexpected(page.error());
        if (prev != 0) {
            auto img = pager.get_page(prev);
            if (!img) return std::unexpected(img.error());
            store_u32(img->data(), *page);
            if (auto w = pager.write_page(prev, *img); !w) return std::unexpected(w.error());
        } else {
            first = *page;
        }
        PageImage img(ps, std::byte{0});
        store_u16(img.data() + 4, static_cast<uint16_t>(len));
        std::memcpy(img.data() + 6, bytes.data() + at, len);
        if (auto w = pager.write_page(*page, img); !w) return std::unexpected(w.error());
        prev = *page;
        at += len;
    }
    return first;
}

DbResult<void> visit_overflow_chain(Pager& pager, uint32_t page, size_t limit,
                                    const std::function<void(std::span<const uint8_t>)>& take) {
    size_t cap = chunk_capacity(pager);
    // A chain in a sound file is shorter than the file: more pages means a cycle.
    uint64_t budget = pager.page_count();
    size_t taken = 0;
    while (page != 0 && taken < limit) {
        if (budget-- == 0) return std::unexpected(corrupt("Overflow chain longer than the database"));
        auto next = pager.with_page(page, [&](uint32_t no, std::span<const std::byte> img) -> DbResult<uint32_t> {
            if (img.size() < 6) return std::unexpected(corrupt("Overflow page too small"));
            size_t len = load_u16(img.data() + 4);
            if (len > cap)
                return std::unexpected(corrupt(fmt::format(
                    "Overflow page {} chunk length {} exceeds usable capacity {}", no, len, cap)));
            if (len == 0) return std::unexpected(corrupt(fmt::format("Overflow page {} is empty", no)));
            take(as_u8(img).subspan(6, len));
            taken += len;
            return load_u32(img.data());
        });
        if (!next) return std::unexpected(next.error());
        // A chain written in one go lies in consecutive pages: once it shows that, the rest
        // is read in runs rather than a page a call.
        if (*next && !pager.is_cached(*next)) {
            if (*next == page + 1) read_ahead_from(pager, *next);
            else if (*next + 1 == page) read_ahead_from(pager, *next > 33 ? *next - 31 : 2);
        }
        page = *next;
    }
    return {};
}

DbResult<void> append_overflow_chain(Pager& pager, uint32_t page, Bytes& out, size_t limit) {
    const size_t had = out.size();
    return visit_overflow_chain(pager, page, limit > had ? limit - had : 0,
                                [&](std::span<const uint8_t> chunk) { out.insert(out.end(), chunk.begin(), chunk.end()); });
}

DbResult<Bytes> read_overflow_chain(Pager& pager, uint32_t first_page) {
    Bytes out;
    if (auto r = append_overflow_chain(pager, first_page, out); !r) return std::unexpected(r.error());
    return out;
}

DbResult<void> free_overflow_chain(Pager& pager, uint32_t page) {
    PageImage zero(pager.page_size(), std::byte{0});
    // Freeing a page twice would corrupt the freelist, so a loop is caught on its first revisit.
    std::unordered_set<uint32_t> seen;
    while (page != 0) {
        if (!seen.insert(page).second) return std::unexpected(corrupt("Overflow chain loops back on itself"));
        auto next = pager.with_page(page, [](uint32_t, std::span<const std::byte> img) -> DbResult<uint32_t> {
            if (img.size() < 6) return std::unexpected(corrupt("Overflow page too small"));
            return load_u32(img.data());
        });
        if (!next) return std::unexpected(next.error());
        if (auto w = pager.write_page(page, zero); !w) return std::unexpected(w.error());
        if (auto f = pager.free_page(page); !f) return std::unexpected(f.error());
        page = *next;
    }
    return {};
}

namespace {

// btree_insert, or with `refuse_existing` the insert of a new key only: a key the tree holds
// already sets `present` and nothing is changed.
DbResult<void> insert_cell(Pager& pager, uint32_t root, uint64_t key, std::span<const uint8_t> payload,
                           bool refuse_existing, bool& present) {
    return in_own_transaction(pager, [&]() -> DbResult<void> {
        size_t m = max_local_payload(pager.page_size());
        std::span<const uint8_t> local = payload;
        std::optional<uint32_t> overflow;
        if (payload.size() > m) {
            // The chain is written before the tree is read: look the key up first.
            if (refuse_existing) {
                auto there = btree_get_prefix(pager, root, key, 0);
                if (!there) return std::unexpected(there.error());
                if (*there) {
                    present = true;
                    return {};
                }
            }
            local = payload.first(m);
            auto f = write_overflow_chain(pager, payload.subspan(m));
            if (!f) return std::unexpected(f.error());
            overflow = *f;
            refuse_existing = false;
        }
        // Above the last key the rightmost leaf seen takes the cell without a descent.
        if (RightEdge* edge = find_right_edge(pager, root); edge && key > edge->bound) {
            if (refuse_existing) {
                auto held = pager.with_page(edge->leaf, [&](uint32_t no, std::span<const std::byte> img) -> DbResult<bool> {
                    auto page = as_u8(img);
                    if (page.size() <= page_header_offset(no) || page[page_header_offset(no)] != 2) return false;
                    return leaf_holds(page, no, key);
                });
                if (!held) {
                    pager.bump_layout_stamp();
                    return std::unexpected(held.error());
                }
                if (*held) {
                    present = true;
                    return {};
                }
            }
            auto out = pager.modify_page(edge->leaf, [&](uint32_t no, std::span<std::byte> img) -> DbResult<LeafInsertOutcome> {
                auto page = as_u8(img);
                if (page.size() <= page_header_offset(no) || page[page_header_offset(no)] != 2)
                    return LeafInsertOutcome{false, std::nullopt};
                return insert_leaf_cell(page, no, key, local, overflow);
            });
            if (!out) {
                pager.bump_layout_stamp();
                return std::unexpected(out.error());
            }
            // A full leaf is left to the descent below, which frees a replaced chain itself.
            if (out->inserted) {
                if (out->overflow_page) return free_overflow_chain(pager, *out->overflow_page);
                return {};
            }
        }
        InsertState st{pager, refuse_existing, false, false, false, 0, {}, {}, {}};
        auto placed = descend_and_insert(st, root, key, local, overflow);
        present = st.present;
        // Pages changed shape, or a failure may have left them half changed: whatever any
        // thread remembers of them is stale.
        if (!placed || st.reshaped) {
            pager.bump_layout_stamp();
        } else if (st.right_leaf != 0) {
            remember_right_edge(pager, root, st.right_leaf, key);
        }
        return placed;
    });
}

}  // namespace

DbResult<void> btree_insert(Pager& pager, uint32_t root, uint64_t key, std::span<const uint8_t> payload) {
    bool present = false;
    return insert_cell(pager, root, key, payload, false, present);
}

DbResult<bool> btree_insert_new(Pager& pager, uint32_t root, uint64_t key, std::span<const uint8_t> payload) {
    bool present = false;
    if (auto r = insert_cell(pager, root, key, payload, true, present); !r) return std::unexpected(r.error());
    return !present;
}

}  // namespace pelmora
