/*
 * Builds the tree bottom-up, holding one open leaf image and one open interior image per level.
 * add fills the leaf; once a cell no longer fits, the leaf is written and its number and largest
 * key go to push_child, which closes full interior pages on the way up. finish closes what is
 * still open, from the leaves upward, then moves the top page into the root. It is called once,
 * after the last add.
 */
#include "pelmora/btree/btree_build.h"

#include <cstring>

#include "pelmora/btree/btree.h"

namespace pelmora {

DbResult<void> SortedTreeBuilder::start_leaf() {
    auto page = pager_.allocate_page();
    if (!page) return std::unexpected(page.error());
    leaf_page_ = *page;
    // close_leaf moves the image out, so it gets its full size and zeroes back here.
    leaf_.assign(pager_.page_size(), std::byte{0});
    init_leaf_page(as_u8(std::span<std::byte>(leaf_)), leaf_page_);
    leaf_empty_ = true;
    return {};
}

DbResult<void> SortedTreeBuilder::close_leaf() {
    if (auto w = pager_.write_page(leaf_page_, std::move(leaf_)); !w) return w;
    return push_child(0, leaf_page_, leaf_last_);
}

DbResult<void> SortedTreeBuilder::start_interior(size_t at) {
    auto page = pager_.allocate_page();
    if (!page) return std::unexpected(page.error());
    Level& l = levels_[at];
    l.page = *page;
    l.image.assign(pager_.page_size(), std::byte{0});
    // Right child 0 is a placeholder until the page closes.
    init_interior_page(as_u8(std::span<std::byte>(l.image)), l.page, 0);
    return {};
}

// The newest child waits in `pending` because only the next call, or finish, shows whether it
// becomes a cell or the keyless right child. With children A (up to 10), B (20) and C (30), the
// page ends as cells A:10 and B:20 with C on the right.
DbResult<void> SortedTreeBuilder::push_child(size_t at, uint32_t child, uint64_t key) {
    if (at == levels_.size()) {
        levels_.emplace_back();
        if (auto r = start_interior(at); !r) return r;
    }
    Level& l = levels_[at];
    if (l.pending) {
        auto fits = insert_interior_cell(as_u8(std::span<std::byte>(l.image)), l.page, *l.pending);
        if (!fits) return std::unexpected(fits.error());
        if (!*fits) {
            // Full: the pending child closes this page as its right child.
            const InteriorCell last = *l.pending;
            auto page = as_u8(std::span<std::byte>(l.image));
            auto h = read_page_header(page, l.page);
            if (!h) return std::unexpected(h.error());
            h->right_child = last.child_page;
            if (auto w = write_page_header(page, l.page, *h); !w) return w;
            const uint32_t done = l.page;
            if (auto w = pager_.write_page(done, std::move(l.image)); !w) return w;
            if (auto r = start_interior(at); !r) return r;
            // Must precede the recursion, which can grow `levels_` and leave `l` dangling.
            levels_[at].pending = InteriorCell{child, key};
            return push_child(at + 1, done, last.key);
        }
    }
    levels_[at].pending = InteriorCell{child, key};
    return {};
}

DbResult<void> SortedTreeBuilder::add(uint64_t key, std::span<const uint8_t> payload) {
    // `any_` lets 0 be the first key, although `last_key_` also starts at 0.
    if (any_ && key <= last_key_) return std::unexpected(DbError::internal("Sorted tree build out of key order"));
    any_ = true;
    last_key_ = key;
    if (leaf_page_ == 0) {
        if (auto r = start_leaf(); !r) return r;
    }
    const size_t m = max_local_payload(pager_.page_size());
    std::optional<uint32_t> overflow;
    std::span<const uint8_t> local = payload;
    if (payload.size() > m) {
        auto chain = write_overflow_chain(pager_, payload.subspan(m));
        if (!chain) return std::unexpected(chain.error());
        overflow = *chain;
        local = payload.first(m);
    }
    // The second attempt meets a fresh leaf; both use the overflow chain already written.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto put = insert_leaf_cell(as_u8(std::span<std::byte>(leaf_)), leaf_page_, key, local, overflow);
        if (!put) return std::unexpected(put.error());
        if (put->inserted) {
            leaf_last_ = key;
            leaf_empty_ = false;
            return {};
        }
        // An empty leaf that refuses the cell ends the build, so no leaf without cells reaches the
        // parent level.
        if (leaf_empty_) break;
        if (auto r = close_leaf(); !r) return r;
        if (auto r = start_leaf(); !r) return r;
    }
    return std::unexpected(DbError::corrupted("Leaf cell exceeds page capacity on sorted build"));
}

DbResult<void> SortedTreeBuilder::finish() {
    if (leaf_page_ == 0) return {};  // no cell: the root stays an empty leaf
    if (auto r = close_leaf(); !r) return r;
    // Close each level bottom-up; the level with a single child and no cells is the top.
    uint32_t top = 0;
    // The size is read anew each round, since push_child may add a level above.
    for (size_t at = 0; at < levels_.size(); ++at) {
        Level& l = levels_[at];
        auto page = as_u8(std::span<std::byte>(l.image));
        auto h = read_page_header(page, l.page);
        if (!h) return std::unexpected(h.error());
        // This is the case when all cells fit in one leaf. Below the top, a page without cells is
        // still closed, with just its right child.
        if (h->cell_count == 0 && at + 1 == levels_.size()) {
            // Only the pending child is left: that child is the top; this page is unused.
            top = l.pending->child_page;
            if (auto f = pager_.free_page(l.page); !f) return f;
            break;
        }
        h->right_child = l.pending->child_page;
        if (auto w = write_page_header(page, l.page, *h); !w) return w;
        const uint32_t done = l.page;
        const uint64_t key = l.pending->key;
        if (auto w = pager_.write_page(done, std::move(l.image)); !w) return w;
        if (at + 1 == levels_.size()) {
            top = done;
            break;
        }
        if (auto r = push_child(at + 1, done, key); !r) return r;
    }
    // The root keeps its number: the top page moves into it.
    auto image = pager_.get_page(top);
    if (!image) return std::unexpected(image.error());
    if (auto w = pager_.write_page(root_, std::move(*image)); !w) return w;
    // No parent refers to the top page, so its number can go once the root holds its image.
    return pager_.free_page(top);
}

}  // namespace pelmora
