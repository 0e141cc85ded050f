// Overflow chains, insert and splits.
#include <algorithm>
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

// A fresh leaf image holding `cells` in order; page 1 keeps the database header bytes.
DbResult<PageImage> build_leaf(uint32_t page_no, size_t ps, std::span<const Piece> cells,
                               std::span<const std::byte> old, const char* overflow_text) {
    PageImage img(ps, std::byte{0});
    if (page_no == 1) std::memcpy(img.data(), old.data(), std::min<size_t>(100, old.size()));
    auto page = as_u8(std::span<std::byte>(img));
    init_leaf_page(page, page_no);
    for (const Piece& c : cells) {
        auto ok = append_leaf_cell_bytes(page, page_no, c.bytes);
        if (!ok) return std::unexpected(ok.error());
        if (!*ok) return std::unexpected(corrupt(overflow_text));
    }
    return img;
}

struct InsertState {
    Pager& pager;
    bool retry = false;  // the pending cell was not placed: insert again from the root
};

DbResult<std::optional<BTreeSplit>> split_leaf(InsertState& st, uint32_t p, const PageImage& image, const LeafCell& x) {
    Pager& pager = st.pager;
    size_t ps = pager.page_size();
    auto page = as_u8(std::span<const std::byte>(image));
    // Cells are moved as the bytes they are stored as; a cell whose varints are not in
    // their shortest form is encoded again, as parsing and encoding it would.
    auto reader = LeafReader::open(page, p);
    if (!reader) return std::unexpected(reader.error());
    const size_t n = reader->count();
    std::vector<Bytes> reencoded;
    reencoded.reserve(n + 1);
    std::vector<Piece> old;
    old.reserve(n);
    uint64_t last_key = 0;
    for (size_t i = 0; i < n; ++i) {
        auto c = reader->cell(i);
        if (!c) return std::unexpected(c.error());
        last_key = c->key;
        if (c->key == x.row_id) continue;
        auto bytes = page.subspan(c->offset, c->size);
        if (!c->canonical) {
            auto parsed = parse_leaf_cell(bytes);
            if (!parsed) return std::unexpected(parsed.error());
            reencoded.push_back(encode_leaf_cell(*parsed));
            bytes = reencoded.back();
        }
        old.push_back(Piece{c->key, bytes});
    }
    // Pointer order is key order on a sound page; a page that is not is damaged.
    for (size_t i = 1; i < old.size(); ++i)
        if (old[i - 1].key >= old[i].key) return std::unexpected(corrupt("Leaf cells out of key order"));
    reencoded.push_back(encode_leaf_cell(x));
    const Piece added{x.row_id, reencoded.back()};
    auto pos = std::lower_bound(old.begin(), old.end(), x.row_id, [](const Piece& c, uint64_t k) { return c.key < k; });
    size_t xi = static_cast<size_t>(pos - old.begin());
    std::vector<Piece> cells;
    cells.reserve(old.size() + 1);
    cells.insert(cells.end(), old.begin(), pos);
    cells.push_back(added);
    cells.insert(cells.end(), pos, old.end());

    std::vector<size_t> prefix(cells.size() + 1, 0);
    for (size_t i = 0; i < cells.size(); ++i) prefix[i + 1] = prefix[i] + cells[i].cost();
    size_t total = prefix.back();
    size_t cap_p = leaf_capacity(p, ps), cap_r = leaf_capacity(2, ps);
    const std::span<const Piece> all(cells);

    // Dead space of earlier replacements may be all that is missing: repack, no split.
    if (total <= cap_p) {
        auto img = build_leaf(p, ps, all, image, "Leaf cell exceeds page capacity on left split page");
        if (!img) return std::unexpected(img.error());
        if (auto w = pager.write_page(p, std::move(*img)); !w) return std::unexpected(w.error());
        return std::nullopt;
    }

    // Ascending keys: the full page stays as it is and the new cell starts a fresh leaf.
    if (p != 1 && n >= 2 && xi == old.size() && !old.empty() && x.row_id > last_key) {
        auto r = pager.allocate_page();
        if (!r) return std::unexpected(r.error());
        auto img = build_leaf(*r, ps, all.last(1), image, "Leaf cell exceeds page capacity on right-append split");
        if (!img) return std::unexpected(img.error());
        if (auto w = pager.write_page(*r, std::move(*img)); !w) return std::unexpected(w.error());
        return BTreeSplit{*r, last_key};
    }

    // Halves by bytes: the most even cut that fits both pages.
    std::optional<size_t> cut;
    size_t best = SIZE_MAX;
    for (size_t h = 1; h < cells.size(); ++h) {
        size_t left = prefix[h], right = total - prefix[h];
        if (left > cap_p || right > cap_r) continue;
        size_t diff = left > right ? left - right : right - left;
        if (diff < best) {
            best = diff;
            cut = h;
        }
    }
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

DbResult<std::optional<BTreeSplit>> insert_into_page(InsertState& st, uint32_t p, uint64_t key, const Bytes& local,
                                                     std::optional<uint32_t> overflow, int depth) {
    Pager& pager = st.pager;
    if (depth >= kMaxTreeDepth) return std::unexpected(corrupt(tree_too_deep_text()));
    auto hdr = pager.with_page(p, [](uint32_t no, std::span<const std::byte> img) {
        return read_page_header(as_u8(img), no);
    });
    if (!hdr) return std::unexpected(hdr.error());
    if (hdr->kind == 2) {
        auto out = pager.modify_page(p, [&](uint32_t no, std::span<std::byte> img) {
            return insert_leaf_cell(as_u8(img), no, key, local, overflow);
        });
        if (!out) return std::unexpected(out.error());
        if (out->overflow_page) {
            if (auto f = free_overflow_chain(pager, *out->overflow_page); !f) return std::unexpected(f.error());
        }
        if (out->inserted) return std::nullopt;
        auto copy = pager.get_page(p);
        if (!copy) return std::unexpected(copy.error());
        return split_leaf(st, p, *copy, LeafCell{key, local, overflow});
    }
    if (hdr->kind != 1)
        return std::unexpected(corrupt(fmt::format("Invalid page type for insertion: {}", page_type_name(hdr->kind))));

    auto choice = pager.with_page(p, [&](uint32_t no, std::span<const std::byte> img) {
        return find_child_page(as_u8(img), no, *hdr, key);
    });
    if (!choice) return std::unexpected(choice.error());
    uint32_t c = choice->child;
    auto below = insert_into_page(st, c, key, local, overflow, depth + 1);
    if (!below) return std::unexpected(below.error());
    if (!*below) return std::nullopt;
    BTreeSplit split = **below;
    InteriorCell cell{c, split.separator};
    bool inserted = false;
    if (choice->index) {
        size_t i = *choice->index;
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
    auto up = split_interior(pager, p, *copy, cell, !choice->index, split.right_page);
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

}  // namespace

const char* tree_too_deep_text() { return "B-tree deeper than 64 levels"; }

DbResult<void> in_own_transaction(Pager& pager, const std::function<DbResult<void>()>& body) {
    // A read-only pager refuses the change itself, with the operation it refused.
    if (pager.in_transaction() || pager.read_only()) return body();
    if (auto b = pager.begin_transaction(); !b) return b;
    auto r = body();
    if (!r) {
        (void)pager.rollback();
        return r;
    }
    if (auto c = pager.commit(); !c) {
        (void)pager.rollback();
        return c;
    }
    return {};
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

DbResult<void> btree_insert(Pager& pager, uint32_t root, uint64_t key, std::span<const uint8_t> payload) {
    return in_own_transaction(pager, [&]() -> DbResult<void> {
        size_t m = max_local_payload(pager.page_size());
        Bytes local;
        std::optional<uint32_t> overflow;
        if (payload.size() > m) {
            local.assign(payload.begin(), payload.begin() + m);
            auto f = write_overflow_chain(pager, payload.subspan(m));
            if (!f) return std::unexpected(f.error());
            overflow = *f;
        } else {
            local.assign(payload.begin(), payload.end());
        }
        InsertState st{pager};
        // One retry at most: after a three-way split the cell lands beside one side only.
        for (int attempt = 0; attempt < 3; ++attempt) {
            st.retry = false;
            auto split = insert_into_page(st, root, key, local, overflow, 0);
            if (!split) return std::unexpected(split.error());
            if (*split) {
                if (auto r = split_root(pager, root, **split); !r) return r;
            }
            if (!st.retry) return {};
        }
        return std::unexpected(DbError::internal("B-tree insert did not place its cell"));
    });
}

}  // namespace pelmora
