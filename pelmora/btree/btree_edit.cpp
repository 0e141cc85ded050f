#include "pelmora/btree/btree_edit.h"

#include <fmt/format.h>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/btree_internal.h"

namespace pelmora {
namespace {

DbError corrupt(std::string text) { return DbError::corrupted(std::move(text)); }

// The leaf that holds `key`, and the largest key its parents route to it (none: no bound).
struct LeafPlace {
    uint32_t page = 0;
    std::optional<uint64_t> bound;
};

DbResult<LeafPlace> find_leaf(Pager& pager, uint32_t root, uint64_t key) {
    struct Step {
        bool leaf = false;
        uint32_t child = 0;
        std::optional<uint64_t> bound;
    };
    LeafPlace place{root, std::nullopt};
    for (int depth = 0; depth < kMaxTreeDepth; ++depth) {
        auto step = pager.with_page(place.page, [&](uint32_t no, std::span<const std::byte> img) -> DbResult<Step> {
            auto page = as_u8(img);
            auto hdr = read_page_header(page, no);
            if (!hdr) return std::unexpected(hdr.error());
            if (hdr->kind == 2) return Step{true, 0, std::nullopt};
            if (hdr->kind != 1)
                return std::unexpected(corrupt(fmt::format("Invalid page type during scan: {}", page_type_name(hdr->kind))));
            auto c = find_child_page(page, no, *hdr, key);
            if (!c) return std::unexpected(c.error());
            if (!c->index) return Step{false, c->child, std::nullopt};
            auto cell = read_interior_cell(page, no, *c->index);
            if (!cell) return std::unexpected(cell.error());
            return Step{false, c->child, cell->key};
        });
        if (!step) return std::unexpected(step.error());
        if (step->leaf) return place;
        // A child's keys lie within its parent's: the right child keeps the parent's bound.
        if (step->bound) place.bound = step->bound;
        place.page = step->child;
    }
    return std::unexpected(corrupt(tree_too_deep_text()));
}

// The cell at `index` of a leaf, its local payload copied into `payload`; none past the end.
struct Visited {
    uint64_t key = 0;
    uint32_t overflow = 0;
};

DbResult<std::optional<Visited>> read_cell(Pager& pager, uint32_t leaf, size_t index, Bytes& payload) {
    return pager.with_page(leaf, [&](uint32_t no, std::span<const std::byte> img) -> DbResult<std::optional<Visited>> {
        auto reader = LeafReader::open(as_u8(img), no);
        if (!reader) return std::unexpected(reader.error());
        if (index >= reader->count()) return std::optional<Visited>{};
        auto c = reader->cell(index);
        if (!c) return std::unexpected(c.error());
        payload.assign(c->local.begin(), c->local.end());
        return std::optional<Visited>(Visited{c->key, c->overflow});
    });
}

DbResult<size_t> first_index_from(Pager& pager, uint32_t leaf, uint64_t key) {
    return pager.with_page(leaf, [&](uint32_t no, std::span<const std::byte> img) -> DbResult<size_t> {
        auto reader = LeafReader::open(as_u8(img), no);
        if (!reader) return std::unexpected(reader.error());
        auto s = reader->search(key);
        if (!s) return std::unexpected(s.error());
        return std::holds_alternative<Found>(*s) ? std::get<Found>(*s).index : std::get<NotFound>(*s).index;
    });
}

}  // namespace

DbResult<void> btree_edit_range(Pager& pager, uint32_t root, uint64_t lo, uint64_t hi, RangeEditor& editor) {
    if (lo > hi) return {};
    return in_own_transaction(pager, [&]() -> DbResult<void> {
        const size_t max_local = max_local_payload(pager.page_size());
        Bytes payload;
        uint64_t next = lo;
        for (;;) {
            auto place = find_leaf(pager, root, next);
            if (!place) return std::unexpected(place.error());
            const uint32_t leaf = place->page;
            auto index = first_index_from(pager, leaf, next);
            if (!index) return std::unexpected(index.error());
            size_t at = *index;
            bool repack = false;  // cells removed or moved: the leaf holds dead space
            bool finished = false;
            std::optional<uint64_t> resume;  // the tree changed: find the place again after this key
            for (;;) {
                auto cell = read_cell(pager, leaf, at, payload);
                if (!cell) return std::unexpected(cell.error());
                if (!*cell) break;
                const uint64_t key = (*cell)->key;
                if (key > hi) {
                    finished = true;
                    break;
                }
                const uint32_t old_overflow = (*cell)->overflow;
                if (old_overflow != 0) {
                    if (auto r = append_overflow_chain(pager, old_overflow, payload); !r) return r;
                }
                auto edit = editor.visit(key, payload);
                if (!edit) return std::unexpected(edit.error());
                bool moved_out = false;
                switch (edit->kind) {
                    case CellEdit::Kind::Keep: ++at; break;
                    case CellEdit::Kind::Remove: {
                        auto r = pager.modify_page(leaf, [&](uint32_t no, std::span<std::byte> img) {
                            return remove_leaf_cell_at(as_u8(img), no, at, key);
                        });
                        if (!r) return r;
                        repack = true;
                        break;
                    }
                    case CellEdit::Kind::Replace: {
                        const auto p = edit->payload;
                        const auto local = p.first(std::min(p.size(), max_local));
                        std::optional<uint32_t> chain;
                        if (p.size() > max_local) {
                            auto f = write_overflow_chain(pager, p.subspan(max_local));
                            if (!f) return std::unexpected(f.error());
                            chain = *f;
                        }
                        auto placed = pager.modify_page(leaf, [&](uint32_t no, std::span<std::byte> img) {
                            return replace_leaf_cell_at(as_u8(img), no, at, key, local, chain);
                        });
                        if (!placed) return std::unexpected(placed.error());
                        if (*placed != CellReplaced::NoRoom) {
                            repack = repack || *placed == CellReplaced::Moved;
                            ++at;
                            break;
                        }
                        // No room in this leaf: an insert replaces the cell and splits the leaf
                        // (it frees the old chain and writes its own).
                        if (chain) {
                            if (auto r = free_overflow_chain(pager, *chain); !r) return r;
                        }
                        if (auto ins = btree_insert(pager, root, key, p); !ins) return ins;
                        moved_out = true;
                        break;
                    }
                }
                // The old chain goes once the leaf no longer points to it.
                if (edit->kind != CellEdit::Kind::Keep && !moved_out && old_overflow != 0) {
                    if (auto f = free_overflow_chain(pager, old_overflow); !f) return f;
                }
                auto changed = editor.stored(key, edit->kind);
                if (!changed) return std::unexpected(changed.error());
                if (*changed || moved_out) {
                    resume = key;
                    break;
                }
            }
            if (repack) {
                // After a change of the tree the page may be the root rebuilt above two
                // new halves: then its cells moved with their dead space, which a later
                // split or repack reclaims.
                auto r = pager.modify_page(leaf, [&](uint32_t no, std::span<std::byte> img) -> DbResult<void> {
                    if (resume) {
                        auto h = read_page_header(as_u8(img), no);
                        if (!h) return std::unexpected(h.error());
                        if (h->kind != 2) return {};
                    }
                    return defragment_leaf_page(as_u8(img), no);
                });
                if (!r) return r;
            }
            if (finished) return {};
            const std::optional<uint64_t> last = resume ? resume : place->bound;
            if (!last || *last >= hi) return {};
            next = *last + 1;
        }
    });
}

}  // namespace pelmora
