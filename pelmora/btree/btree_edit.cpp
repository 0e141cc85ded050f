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

// `path` holds the pages of the last descent, root first and the leaf last, each with its
// bound, or nothing. While the walk's keys ascend and the tree stays as it was, the descent
// to a higher key starts at the deepest of them whose bound still admits it (the keys at or
// above the last one that reach that page are all its), and `path` becomes this descent's.
DbResult<LeafPlace> find_leaf(Pager& pager, uint32_t root, uint64_t key, std::vector<LeafPlace>& path) {
    struct Step {
        bool leaf = false;
        uint32_t child = 0;
        std::optional<uint64_t> bound;
    };
    size_t keep = path.size();
    while (keep > 0 && path[keep - 1].bound && key > *path[keep - 1].bound) --keep;
    if (keep > 0 && keep == path.size()) return path.back();
    LeafPlace place{root, std::nullopt};
    if (keep > 0) place = path[keep - 1];
    path.resize(keep > 0 ? keep - 1 : 0);
    for (size_t depth = path.size(); depth < static_cast<size_t>(kMaxTreeDepth); ++depth) {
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
        if (!step) {
            path.clear();
            return std::unexpected(step.error());
        }
        path.push_back(place);
        if (step->leaf) return place;
        // A child's keys lie within its parent's: the right child keeps the parent's bound.
        if (step->bound) place.bound = step->bound;
        place.page = step->child;
    }
    path.clear();
    return std::unexpected(corrupt(tree_too_deep_text()));
}

// The cells of a leaf from the first key at or above a bound on, read in one visit: keys,
// overflow pages and local payloads. Edits of the walk change only the cell they are made
// at, so the later cells stay as read until the walk leaves the leaf. A cell that does not
// read keeps its error for the moment the walk reaches it.
struct LeafCells {
    struct Cell {
        uint64_t key = 0;
        uint32_t overflow = 0;
        size_t from = 0, len = 0;  // its local payload in `bytes`
    };
    std::vector<Cell> cells;
    Bytes bytes;
    std::optional<DbError> error;  // reading the cell after the last one failed

    [[nodiscard]] std::span<const uint8_t> local(const Cell& c) const {
        return std::span<const uint8_t>(bytes).subspan(c.from, c.len);
    }
};

// Reads `out` from the first cell with a key at or above `key`; answers that cell's index.
// The first cell above `hi` ends the walk, so it is kept by its key alone and no cell after
// it is read (a short range reads its few cells, not the rest of the leaf).
DbResult<size_t> read_leaf_from(Pager& pager, uint32_t leaf, uint64_t key, uint64_t hi, LeafCells& out) {
    out.cells.clear();
    out.bytes.clear();
    out.error.reset();
    return pager.with_page(leaf, [&](uint32_t no, std::span<const std::byte> img) -> DbResult<size_t> {
        auto reader = LeafReader::open(as_u8(img), no);
        if (!reader) return std::unexpected(reader.error());
        auto s = reader->search(key);
        if (!s) return std::unexpected(s.error());
        const size_t first = std::holds_alternative<Found>(*s) ? std::get<Found>(*s).index : std::get<NotFound>(*s).index;

        for (size_t i = first; i < reader->count(); ++i) {
            auto c = reader->cell(i);
            if (!c) {
                out.error = c.error();
                break;
            }
            if (c->key > hi) {
                out.cells.push_back(LeafCells::Cell{c->key, c->overflow, out.bytes.size(), 0});
                break;
            }
            out.cells.push_back(LeafCells::Cell{c->key, c->overflow, out.bytes.size(), c->local.size()});
            out.bytes.insert(out.bytes.end(), c->local.begin(), c->local.end());
        }
        return first;
    });
}

// Removals held back until the walk leaves the leaf: the cells by their index in the leaf
// as stored, and the overflow chains they point to.
struct HeldRemovals {
    std::vector<LeafCellAt> cells;
    std::vector<uint32_t> chains;
};

// Makes the held removals in one change of the leaf, repacking it after them when asked,
// and then frees their chains.
DbResult<void> make_held_removals(Pager& pager, uint32_t leaf, HeldRemovals& held, bool repack) {
    auto r = pager.modify_page(leaf, [&](uint32_t no, std::span<std::byte> img) -> DbResult<void> {
        if (auto removed = remove_leaf_cells_at(as_u8(img), no, held.cells); !removed) return removed;
        return repack ? defragment_leaf_page(as_u8(img), no) : DbResult<void>{};
    });
    if (!r) return r;
    for (uint32_t chain : held.chains)
        if (auto f = free_overflow_chain(pager, chain); !f) return f;
    held.cells.clear();
    held.chains.clear();
    return {};
}

// One range's walk, and what the walk of the next range may reuse. `path` is the last
// descent (find_leaf), kept while the tree is unchanged since and emptied when a leaf's
// visit changes it; the caller empties it before a range that is not above the last one.
struct RangeWalk {
    Bytes payload;
    LeafCells read;
    HeldRemovals held;
    std::vector<LeafPlace> path;
};

DbResult<void> edit_one_range(Pager& pager, uint32_t root, uint64_t lo, uint64_t hi, RangeEditor& editor,
                              RangeWalk& w) {
    if (lo > hi) return {};
    const bool hold_removals = !editor.reads_own_tree();
    const size_t max_local = max_local_payload(pager.page_size());
    Bytes& payload = w.payload;
    LeafCells& read = w.read;
    HeldRemovals& held = w.held;
    {
        uint64_t next = lo;
        for (;;) {
            if (pager.interrupt_requested()) return std::unexpected(statement_interrupted());
            auto place = find_leaf(pager, root, next, w.path);
            if (!place) return std::unexpected(place.error());
            const uint32_t leaf = place->page;
            auto index = read_leaf_from(pager, leaf, next, hi, read);
            if (!index) return std::unexpected(index.error());
            size_t at = *index;  // the current cell's index in the leaf as it now stands
            bool repack = false;  // cells removed: the leaf holds dead space
            bool finished = false;
            std::optional<uint64_t> resume;  // the tree changed: find the place again after this key
            auto make_held = [&]() -> DbResult<void> {
                const size_t n = held.cells.size();
                if (auto r = make_held_removals(pager, leaf, held, false); !r) return r;
                at -= n;
                return {};
            };
            auto walk_leaf = [&]() -> DbResult<void> {
                for (size_t next_cell = 0;; ++next_cell) {
                    if (next_cell == read.cells.size()) {
                        if (read.error) return std::unexpected(*read.error);
                        return {};
                    }
                    const LeafCells::Cell& cell = read.cells[next_cell];
                    const uint64_t key = cell.key;
                    if (key > hi) {
                        finished = true;
                        return {};
                    }
                    const uint32_t old_overflow = cell.overflow;
                    std::span<const uint8_t> full = read.local(cell);
                    if (old_overflow != 0) {
                        payload.assign(full.begin(), full.end());
                        if (auto r = append_overflow_chain(pager, old_overflow, payload); !r) return r;
                        full = payload;
                    }
                    auto edit = editor.visit(key, full);
                    if (!edit) return std::unexpected(edit.error());
                    bool moved_out = false;
                    bool held_back = false;
                    switch (edit->kind) {
                        case CellEdit::Kind::Keep: ++at; break;
                        case CellEdit::Kind::Remove: {
                            repack = true;
                            if (hold_removals) {
                                held.cells.push_back(LeafCellAt{at, key});
                                if (old_overflow != 0) held.chains.push_back(old_overflow);
                                held_back = true;
                                ++at;
                                break;
                            }
                            auto r = pager.modify_page(leaf, [&](uint32_t no, std::span<std::byte> img) {
                                return remove_leaf_cell_at(as_u8(img), no, at, key);
                            });
                            if (!r) return r;
                            break;
                        }
                        case CellEdit::Kind::Replace: {
                            if (!held.cells.empty()) {
                                if (auto r = make_held(); !r) return r;
                            }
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
                            if (*placed == CellReplaced::InPlace) {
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
                    if (edit->kind != CellEdit::Kind::Keep && !moved_out && !held_back && old_overflow != 0) {
                        if (auto f = free_overflow_chain(pager, old_overflow); !f) return f;
                    }
                    auto changed = editor.stored(key, edit->kind);
                    if (!changed) return std::unexpected(changed.error());
                    if (*changed || moved_out) {
                        if (!held.cells.empty()) {
                            if (auto r = make_held(); !r) return r;
                        }
                        resume = key;
                        return {};
                    }
                }
            };
            if (auto walked = walk_leaf(); !walked) {
                // What was removed before the failure is removed, as when each removal is made at once.
                if (!held.cells.empty()) (void)make_held();
                return walked;
            }
            if (!held.cells.empty()) {
                // The walk held removals back, so the tree did not change under it: the leaf
                // is still a leaf.
                if (auto r = make_held_removals(pager, leaf, held, true); !r) return r;
            } else if (repack) {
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
            if (resume) w.path.clear();
            if (finished) return {};
            const std::optional<uint64_t> last = resume ? resume : place->bound;
            if (!last || *last >= hi) return {};
            next = *last + 1;
        }
    }
}

}  // namespace

DbResult<void> btree_edit_range(Pager& pager, uint32_t root, uint64_t lo, uint64_t hi, RangeEditor& editor) {
    if (lo > hi) return {};
    return in_own_transaction(pager, [&]() -> DbResult<void> {
        RangeWalk walk;
        return edit_one_range(pager, root, lo, hi, editor, walk);
    });
}

DbResult<void> btree_edit_ranges(Pager& pager, uint32_t root, std::span<const std::pair<uint64_t, uint64_t>> ranges,
                                 RangeEditor& editor) {
    if (ranges.empty()) return {};
    return in_own_transaction(pager, [&]() -> DbResult<void> {
        RangeWalk walk;
        std::optional<uint64_t> last_hi;
        for (const auto& [lo, hi] : ranges) {
            // Only a range above the last one may start in the leaf that one ended in.
            if (!last_hi || lo <= *last_hi) walk.path.clear();
            if (auto r = edit_one_range(pager, root, lo, hi, editor, walk); !r) return r;
            if (lo <= hi) last_hi = hi;
        }
        return {};
    });
}

}  // namespace pelmora
