// Lookup, delete, collection and range scans.
#include <fmt/format.h>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/btree_internal.h"
#include "platform/aligned_memory.h"

namespace pelmora {
namespace {

DbError corrupt(std::string text) { return DbError::corrupted(std::move(text)); }

struct Descend {
    uint32_t child;
};
struct Absent {};
// The findings are copied into plain members so that descend can hand them on after the page
// callback has ended.
struct Present {
    size_t index = 0;
    // Stays empty when the descent ran with copy_payload false, so an empty value here does not
    // prove an empty payload.
    Bytes local;
    // First page of the rest of the payload; nullopt when the leaf cell holds all of it.
    std::optional<uint32_t> overflow;
};
using DescentStep = std::variant<Descend, Absent, Present>;

// One page of a lookup or delete descent.
DbResult<DescentStep> descent_step(uint32_t no, std::span<const std::byte> img, uint64_t key, bool copy_payload,
                                   const char* bad_type_text) {
    auto page = as_u8(img);
    auto hdr = read_page_header(page, no);
    if (!hdr) return std::unexpected(hdr.error());
    // Kind 1 is an interior page and kind 2 a leaf; other kinds do not belong in a descent and are
    // reported as corruption.
    if (hdr->kind == 1) {
        auto c = find_child_page(page, no, *hdr, key);
        if (!c) return std::unexpected(c.error());
        return Descend{c->child};
    }
    // The text is a run-time format string, so each caller must pass one that formats with a
    // single string argument.
    if (hdr->kind != 2)
        return std::unexpected(corrupt(fmt::format(fmt::runtime(bad_type_text), page_type_name(hdr->kind))));
    auto found = search_leaf(page, no, key);
    if (!found) return std::unexpected(found.error());
    auto* f = std::get_if<Found>(&*found);
    if (!f) return Absent{};
    auto cell = read_leaf_cell(page, no, f->index);
    if (!cell) return std::unexpected(cell.error());
    Present p;
    p.index = f->index;
    // Taken even without copy_payload, because btree_delete needs the chain's first page to free
    // it.
    p.overflow = cell->overflow_page;
    if (copy_payload) p.local = std::move(cell->payload);
    return p;
}

// Walks from the root to the leaf that can hold `key`; the leaf's page number goes to `leaf`.
DbResult<DescentStep> descend(Pager& pager, uint32_t root, uint64_t key, bool copy_payload, const char* bad_type,
                              uint32_t& leaf) {
    uint32_t p = root;
    // The limit ends the walk when damaged child links form a cycle, which would otherwise loop
    // forever.
    for (int depth = 0; depth < kMaxTreeDepth; ++depth) {
        auto step = pager.with_page(p, [&](uint32_t no, std::span<const std::byte> img) {
            return descent_step(no, img, key, copy_payload, bad_type);
        });
        if (!step) return std::unexpected(step.error());
        if (auto* d = std::get_if<Descend>(&*step)) {
            p = d->child;
            continue;
        }
        // Set for Absent as well as Present; on an error `leaf` keeps the caller's value.
        leaf = p;
        return step;
    }
    return std::unexpected(corrupt(tree_too_deep_text()));
}

// Both ends are inclusive and compare as unsigned keys; a missing end is open. `descending`
// changes only the visiting order, so `lo` stays the smaller key.
struct Bounds {
    std::optional<uint64_t> lo, hi;
    bool descending = false;
};

// Lists the children that can hold keys within the bounds, in visiting order. On a leaf it returns
// an empty list and sets `is_leaf`, which it never resets, so callers must start it at false.
DbResult<std::vector<uint32_t>> scan_children(std::span<const std::byte> img, uint32_t no, const Bounds& b,
                                               bool& is_leaf) {
    auto page = as_u8(img);
    auto hdr = read_page_header(page, no);
    if (!hdr) return std::unexpected(hdr.error());
    std::vector<uint32_t> out;
    if (hdr->kind == 2) {
        is_leaf = true;
        return out;
    }
    if (hdr->kind != 1)
        return std::unexpected(
            corrupt(fmt::format("Invalid page type during scan: {}", page_type_name(hdr->kind))));
    if (!hdr->right_child) return std::unexpected(corrupt("Interior node missing right_child"));
    size_t c = hdr->cell_count;
    // Turns a bound into a child slot: slots 0 to c - 1 are the cells and slot c is the right
    // child, which find_child_page reports as no index. With 3 cells, a `lo` in slot 1 and no
    // `hi`, the slots are 1 to 3: two cells, then the right child.
    auto position = [&](std::optional<uint64_t> bound, size_t none) -> DbResult<size_t> {
        if (!bound) return none;
        auto ch = find_child_page(page, no, *hdr, *bound);
        if (!ch) return std::unexpected(ch.error());
        return ch->index.value_or(c);
    };
    auto start = position(b.lo, 0);
    if (!start) return std::unexpected(start.error());
    auto end = position(b.hi, c);
    if (!end) return std::unexpected(end.error());
    // Reached when the bounds are reversed; going on would wrap the unsigned subtraction below
    // into a huge count.
    if (*end < *start) return out;
    out.reserve(*end - *start + 1);
    for (size_t k = 0; k <= *end - *start; ++k) {
        // For slots 1 to 3 this gives 1, 2, 3 ascending and 3, 2, 1 descending.
        size_t i = b.descending ? *end - k : *start + k;
        if (i == c) {
            out.push_back(*hdr->right_child);
        } else {
            auto cell = read_interior_cell(page, no, i);
            if (!cell) return std::unexpected(cell.error());
            out.push_back(cell->child_page);
        }
    }
    return out;
}

// One overflowing payload of a scan at a time, its storage reused from cell to cell. A
// payload of tens of megabytes (a vector index snapshot) grows it in large blocks, which
// fault in as huge pages instead of one small page at a time.
using JoinedPayload = LargeBytes;

struct LeafDone {
    // False once the callback has asked to stop, which ends the whole scan and not just this leaf.
    bool keep_going;
};
// A cell whose payload goes on in an overflow chain: its local part is already in the
// scan's buffer.
struct PendingOverflow {
    // How many cells of the bounded range are already dealt with, counted in visiting order. It is
    // not a cell index, so it works the same in both directions.
    size_t resume;
    uint64_t key;
    uint32_t overflow;
};
using LeafVisit = std::variant<LeafDone, PendingOverflow>;

// Passes the cells within the bounds to the callback, starting after the first `resume` of them.
// At a cell with an overflow chain it returns early, so that scan_page follows the chain after the
// page callback has ended and then calls again.
DbResult<LeafVisit> scan_leaf(std::span<const std::byte> img, uint32_t no, const Bounds& b, size_t resume,
                              const ScanCallback& cb, JoinedPayload& joined) {
    auto reader = LeafReader::open(as_u8(img), no);
    if (!reader) return std::unexpected(reader.error());
    size_t c = reader->count();
    // Deletes can leave a leaf empty; the scan simply moves on to the next one.
    if (c == 0) return LeafDone{true};
    auto index_of = [](const LeafSearchResult& r) {
        return std::holds_alternative<Found>(r) ? std::get<Found>(r).index : std::get<NotFound>(r).index;
    };
    // The range is half open. With keys 10, 20, 30, a `lo` of 15 gives start 1; a `hi` of 25 gives
    // end 2, and a `hi` of 30 gives end 3, because a key that is found must itself be included.
    size_t start = 0, end = c;
    if (b.lo) {
        auto s = reader->search(*b.lo);
        if (!s) return std::unexpected(s.error());
        // Found or not, the index is that of the first key not below `lo`: a miss yields the place
        // where the key would go.
        start = index_of(*s);
    }
    if (b.hi) {
        auto s = reader->search(*b.hi);
        if (!s) return std::unexpected(s.error());
        end = std::holds_alternative<Found>(*s) ? index_of(*s) + 1 : index_of(*s);
    }
    if (end <= start) return LeafDone{true};
    size_t count = end - start;
    // True on the last visit when the final cell of the range had an overflow chain.
    if (resume >= count) return LeafDone{true};
    for (size_t k = resume; k < count; ++k) {
        size_t i = b.descending ? end - 1 - k : start + k;
        auto cell = reader->cell(i);
        if (!cell) return std::unexpected(cell.error());
        if (cell->overflow == 0) {
            auto r = cb(cell->key, cell->local);
            if (!r) return std::unexpected(r.error());
            if (!*r) return LeafDone{false};
            continue;
        }
        // Replaces the previous cell's bytes but keeps the storage. A span given to the callback
        // from this buffer is therefore good only until the next overflowing cell.
        joined.assign(cell->local.begin(), cell->local.end());
        return PendingOverflow{k + 1, cell->key, cell->overflow};
    }
    return LeafDone{true};
}

// Leaves filled in key order lie a few pages apart, their overflow pages in between: when
// the next children climb in small steps, the pages from this child up to the first child
// that breaks the pattern (32 at most) are read as one run, so the leaves' overflow pages
// come with them instead of a read each. Anything else keeps the plain run of children.
void read_ahead_children(Pager& pager, std::span<const uint32_t> kids) {
    constexpr uint32_t kMostGap = 8;
    // scan_page calls this before each child, so children that an earlier run has already brought
    // into the cache take this exit.
    if (kids.size() < 2 || pager.is_cached(kids[0])) return pager.read_ahead(kids);
    const uint32_t first = kids[0];
    uint32_t end = first;
    for (size_t j = 1; j < kids.size(); ++j) {
        const uint32_t at = kids[j];
        // The order test must come first, as the unsigned subtraction would wrap for a child that
        // lies earlier in the file. For children 10, 14, 19, 60 the last step of 41 breaks the
        // pattern, end becomes 20, and pages 10 to 19 are read.
        if (at <= kids[j - 1] || at - kids[j - 1] > kMostGap) {
            end = kids[j - 1] + 1;
            break;
        }
        end = at;
        if (at - first >= kReadAheadRun) break;
    }
    // The very next child broke the pattern, so a run would cover this page alone.
    if (end - first <= 1) return pager.read_ahead(kids);
    read_ahead_from(pager, first, end - first);
}

// Returns true when the subtree is finished and false when the callback stopped the scan. The
// child list is copied out first, so no page callback is open while it recurses.
DbResult<bool> scan_page(Pager& pager, uint32_t p, const Bounds& b, const ScanCallback& cb, int depth,
                         JoinedPayload& joined) {
    if (depth >= kMaxTreeDepth) return std::unexpected(corrupt(tree_too_deep_text()));
    bool is_leaf = false;
    auto children = pager.with_page(p, [&](uint32_t no, std::span<const std::byte> img) {
        return scan_children(img, no, b, is_leaf);
    });
    if (!children) return std::unexpected(children.error());
    if (!is_leaf) {
        // Children written one after another lie side by side in the file: the pager reads
        // such a run in one call as the walk reaches it.
        const std::span<const uint32_t> kids(*children);
        for (size_t k = 0; k < kids.size(); ++k) {
            read_ahead_children(pager, kids.subspan(k));
            auto r = scan_page(pager, kids[k], b, cb, depth + 1, joined);
            // Hands an error or a stop up through every level unchanged, so no later sibling is
            // visited.
            if (!r || !*r) return r;
        }
        return true;
    }
    // Checked once per leaf, not per cell, so a request made during a leaf takes effect at the
    // next one.
    if (pager.interrupt_requested()) return std::unexpected(statement_interrupted());
    size_t resume = 0;
    // Each round searches the bounds afresh and skips `resume` cells. That count is right only
    // while the leaf's cells stay the same, so a callback must not add or remove cells here.
    for (;;) {
        auto visit = pager.with_page(p, [&](uint32_t no, std::span<const std::byte> img) {
            return scan_leaf(img, no, b, resume, cb, joined);
        });
        if (!visit) return std::unexpected(visit.error());
        if (auto* d = std::get_if<LeafDone>(&*visit)) return d->keep_going;
        auto& pending = std::get<PendingOverflow>(*visit);
        // Appends the whole chain behind the local part that scan_leaf left in the buffer;
        // SIZE_MAX sets no limit.
        auto chain = visit_overflow_chain(pager, pending.overflow, SIZE_MAX,
                                          [&](std::span<const uint8_t> chunk) {
                                              joined.insert(joined.end(), chunk.begin(), chunk.end());
                                          });
        if (!chain) return std::unexpected(chain.error());
        auto r = cb(pending.key, joined);
        if (!r) return std::unexpected(r.error());
        if (!*r) return false;
        resume = pending.resume;
    }
}

// Subtrees are tried from the right, since deleted-from leaves may be empty.
DbResult<std::optional<uint64_t>> last_key_in(Pager& pager, uint32_t p, uint64_t hi, int depth) {
    if (depth >= kMaxTreeDepth) return std::unexpected(corrupt(tree_too_deep_text()));
    bool is_leaf = false;
    std::optional<uint64_t> found;
    auto children = pager.with_page(p, [&](uint32_t no, std::span<const std::byte> img)
                                           -> DbResult<std::vector<uint32_t>> {
        // Descending order with `hi` as the upper end puts the child that could hold `hi` first.
        // On a leaf the call only sets the flag, and the search below uses the same image.
        auto kids = scan_children(img, no, Bounds{std::nullopt, hi, true}, is_leaf);
        if (!kids || !is_leaf) return kids;
        auto reader = LeafReader::open(as_u8(img), no);
        if (!reader) return std::unexpected(reader.error());
        auto s = reader->search(hi);
        if (!s) return std::unexpected(s.error());
        const bool exact = std::holds_alternative<Found>(*s);
        const size_t at = exact ? std::get<Found>(*s).index : std::get<NotFound>(*s).index;
        // Every key here is above `hi`, or the leaf is empty; `found` stays unset and the caller
        // tries the next child to the left.
        if (!exact && at == 0) return kids;
        // On a miss the wanted key sits just before the insertion place: with keys 10, 20, 30 and
        // `hi` 25, the search gives 2 and the key at 1 is 20.
        auto key = reader->key(exact ? at : at - 1);
        if (!key) return std::unexpected(key.error());
        found = *key;
        return kids;
    });
    if (!children) return std::unexpected(children.error());
    if (is_leaf) return found;
    for (uint32_t child : *children) {
        auto r = last_key_in(pager, child, hi, depth + 1);
        // Children run from high keys to low, so the first key found is the greatest and ends the
        // search.
        if (!r || *r) return r;
    }
    return std::optional<uint64_t>{};
}

}  // namespace

// Gives the greatest key not above `hi`, or nullopt if there is none. Keys are unsigned, so a `hi`
// of INT64_MAX leaves out the negative ids, which lie above it.
DbResult<std::optional<uint64_t>> btree_last_key(Pager& pager, uint32_t root, uint64_t hi) {
    return last_key_in(pager, root, hi, 0);
}

// `want` decides whether the overflow chain is read, and is no exact length: a local part longer
// than `want` comes back whole. A missing key gives nullopt, while an empty payload gives empty
// Bytes.
DbResult<std::optional<Bytes>> btree_get_prefix(Pager& pager, uint32_t root, uint64_t key, size_t want) {
    uint32_t leaf = 0;
    auto step = descend(pager, root, key, true, "Unexpected page type {} encountered during BTree search", leaf);
    if (!step) return std::unexpected(step.error());
    auto* p = std::get_if<Present>(&*step);
    if (!p) return std::optional<Bytes>{};
    if (p->overflow && p->local.size() < want) {
        if (auto r = append_overflow_chain(pager, *p->overflow, p->local, want); !r) return std::unexpected(r.error());
    }
    return std::optional<Bytes>(std::move(p->local));
}

// `expected` is only a size hint for the first allocation; a wrong guess costs memory or a
// regrowth but does not change the result.
DbResult<std::optional<LargeBytes>> btree_get_large(Pager& pager, uint32_t root, uint64_t key, size_t expected) {
    uint32_t leaf = 0;
    auto step = descend(pager, root, key, true, "Unexpected page type {} encountered during BTree search", leaf);
    if (!step) return std::unexpected(step.error());
    auto* p = std::get_if<Present>(&*step);
    if (!p) return std::optional<LargeBytes>{};
    LargeBytes out;
    // Grown by doubling, a record of tens of megabytes would be copied and its pages faulted
    // in about twice over.
    out.reserve(std::max(expected, p->local.size()));
    out.insert(out.end(), p->local.begin(), p->local.end());
    if (p->overflow) {
        auto chain = visit_overflow_chain(pager, *p->overflow, SIZE_MAX, [&](std::span<const uint8_t> chunk) {
            out.insert(out.end(), chunk.begin(), chunk.end());
        });
        if (!chain) return std::unexpected(chain.error());
    }
    return std::optional<LargeBytes>(std::move(out));
}

DbResult<std::optional<Bytes>> btree_get(Pager& pager, uint32_t root, uint64_t key) {
    return btree_get_prefix(pager, root, key, SIZE_MAX);
}

// Returns false for a missing key without starting a transaction. Only the leaf and the overflow
// chain are changed here, so an emptied leaf stays linked and the scans have to cope with it.
DbResult<bool> btree_delete(Pager& pager, uint32_t root, uint64_t key) {
    uint32_t leaf = 0;
    auto step = descend(pager, root, key, false, "Invalid page type for deletion: {}", leaf);
    if (!step) return std::unexpected(step.error());
    auto* p = std::get_if<Present>(&*step);
    if (!p) return false;
    bool removed = false;
    // Removing the cell and freeing its chain belong together: if freeing fails, a transaction
    // opened here is rolled back. In one that was already open, the error goes to the caller, who
    // must undo the change.
    auto done = in_own_transaction(pager, [&]() -> DbResult<void> {
        auto r = pager.modify_page(leaf, [&](uint32_t no, std::span<std::byte> img) {
            return remove_leaf_cell(as_u8(img), no, key);
        });
        if (!r) return std::unexpected(r.error());
        removed = *r;
        // The chain's first page was noted during the descent, since the removed cell can no
        // longer supply it.
        if (removed && p->overflow) return free_overflow_chain(pager, *p->overflow);
        return {};
    });
    if (!done) return std::unexpected(done.error());
    return removed;
}

DbResult<std::vector<LeafCell>> btree_collect_all(Pager& pager, uint32_t root) {
    std::vector<LeafCell> out;
    auto r = btree_scan_range(pager, root, std::nullopt, std::nullopt, false,
                              [&](uint64_t key, std::span<const uint8_t> payload) -> DbResult<bool> {
                                  // The payload is copied because the scan reuses its buffer, and
                                  // the overflow field is empty because the bytes are already
                                  // joined. The whole tree ends up in memory.
                                  out.push_back(LeafCell{key, Bytes(payload.begin(), payload.end()), std::nullopt});
                                  return true;
                              });
    if (!r) return std::unexpected(r.error());
    return out;
}

// Returns false if the callback stopped the scan, true if the range ran out. One buffer serves all
// levels of the recursion.
DbResult<bool> btree_scan_range(Pager& pager, uint32_t root, std::optional<uint64_t> lo, std::optional<uint64_t> hi,
                                bool descending, const ScanCallback& callback) {
    JoinedPayload joined;
    return scan_page(pager, root, Bounds{lo, hi, descending}, callback, 0, joined);
}

// An early stop by the callback counts as success here and cannot be told from a full scan.
DbResult<void> btree_scan_all(Pager& pager, uint32_t root, const ScanCallback& callback) {
    auto r = btree_scan_range(pager, root, std::nullopt, std::nullopt, false, callback);
    if (!r) return std::unexpected(r.error());
    return {};
}

DbResult<void> btree_scan_signed_range(Pager& pager, uint32_t root, std::optional<int64_t> lower,
                                       std::optional<int64_t> upper, bool descending, const ScanCallback& callback) {
    int64_t l = lower.value_or(INT64_MIN), h = upper.value_or(INT64_MAX);
    if (l > h) return {};
    auto walk = [&](uint64_t lo, uint64_t hi, const ScanCallback& cb) -> DbResult<void> {
        auto r = btree_scan_range(pager, root, lo, hi, descending, cb);
        if (!r) return std::unexpected(r.error());
        return {};
    };
    // Within one sign the cast keeps the order: -5 to -2 becomes 2^64 - 5 to 2^64 - 2, so a single
    // walk is enough.
    if (l >= 0 || h < 0) return walk(static_cast<uint64_t>(l), static_cast<uint64_t>(h), callback);
    // The range crosses zero: negative ids sit at the top of the unsigned key space.
    bool keep_going = true;
    // `walk` does not report a stop, so this wrapper remembers it; otherwise the second half would
    // still run after the callback had said no.
    ScanCallback first = [&](uint64_t key, std::span<const uint8_t> payload) -> DbResult<bool> {
        auto r = callback(key, payload);
        if (r) keep_going = *r;
        return r;
    };
    uint64_t neg_lo = static_cast<uint64_t>(l), neg_hi = UINT64_MAX, pos_hi = static_cast<uint64_t>(h);
    // For -3 to 4 ascending, the walks cover 2^64 - 3 to 2^64 - 1 and then 0 to 4. Descending
    // swaps the two walks, giving 4 to 0 and then -1 to -3.
    if (!descending) {
        if (auto r = walk(neg_lo, neg_hi, first); !r) return r;
        if (!keep_going) return {};
        return walk(0, pos_hi, callback);
    }
    if (auto r = walk(0, pos_hi, first); !r) return r;
    if (!keep_going) return {};
    return walk(neg_lo, neg_hi, callback);
}

// Counts leaves without reading most of them, and never returns more than `cap`. Once the counting
// pass would need more than `max_interior` pages it gives up and returns `cap`, so that result can
// mean "too many to count".
DbResult<uint64_t> btree_leaf_count(Pager& pager, uint32_t root, size_t max_interior, uint64_t cap) {
    struct PageKids {
        bool leaf = false;
        std::vector<uint32_t> children;
    };
    auto read = [&](uint32_t p) -> DbResult<PageKids> {
        return pager.with_page(p, [&](uint32_t no, std::span<const std::byte> img) -> DbResult<PageKids> {
            PageKids out;
            auto kids = scan_children(img, no, Bounds{}, out.leaf);
            if (!kids) return std::unexpected(kids.error());
            out.children = std::move(*kids);
            return out;
        });
    };
    // The depth of the first leaf; every other leaf is taken to lie as deep.
    size_t depth = 0;
    // Follows the first child down to measure the depth; these reads do not count towards
    // `max_interior`.
    for (uint32_t p = root;; ++depth) {
        if (depth >= static_cast<size_t>(kMaxTreeDepth)) return std::unexpected(corrupt(tree_too_deep_text()));
        auto kids = read(p);
        if (!kids) return std::unexpected(kids.error());
        if (kids->leaf || kids->children.empty()) break;
        p = kids->children.front();
    }
    // The root is itself the only leaf.
    if (depth == 0) return std::min<uint64_t>(1, cap);
    std::vector<uint32_t> level{root};
    size_t interior = 0;
    uint64_t leaves = 0;
    for (size_t d = 0; d < depth; ++d) {
        std::vector<uint32_t> next;
        for (uint32_t p : level) {
            if (++interior > max_interior) return cap;
            auto kids = read(p);
            if (!kids) return std::unexpected(kids.error());
            // A leaf higher up than the measured depth is counted by itself.
            if (kids->leaf) ++leaves;
            else if (d + 1 == depth) leaves += kids->children.size();
            else next.insert(next.end(), kids->children.begin(), kids->children.end());
        }
        level = std::move(next);
    }
    return std::min(leaves, cap);
}

}  // namespace pelmora
