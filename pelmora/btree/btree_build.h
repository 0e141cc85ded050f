// SortedTreeBuilder: fills an empty tree from cells given in ascending key order, leaf by
// leaf and level by level, each page written once (an index build sorts its keys first).
// Leaves are packed full; the tree reads and changes like any other afterwards.
//
// The caller holds the pager in a transaction; `root` is an empty leaf other than page 1 and
// keeps its number: the top page built is copied into it at finish.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pelmora/btree/page_cells.h"
#include "pelmora/pager/pager.h"

namespace pelmora {

class SortedTreeBuilder {
public:
    SortedTreeBuilder(Pager& pager, uint32_t root) : pager_(pager), root_(root) {}

    // Keys must rise strictly; a payload above the local limit gets its overflow chain here.
    [[nodiscard]] DbResult<void> add(uint64_t key, std::span<const uint8_t> payload);
    [[nodiscard]] DbResult<void> finish();

private:
    struct Level {
        uint32_t page = 0;
        PageImage image;
        std::optional<InteriorCell> pending;  // the newest child: a cell, or the right child
    };
    [[nodiscard]] DbResult<void> start_leaf();
    [[nodiscard]] DbResult<void> close_leaf();
    // Hands child page `child` (largest key `key`) to level `at` (0 = just above the leaves).
    [[nodiscard]] DbResult<void> push_child(size_t at, uint32_t child, uint64_t key);
    [[nodiscard]] DbResult<void> start_interior(size_t at);

    Pager& pager_;
    uint32_t root_;
    uint32_t leaf_page_ = 0;
    PageImage leaf_;
    uint64_t leaf_last_ = 0;
    bool leaf_empty_ = true;
    bool any_ = false;
    uint64_t last_key_ = 0;
    std::vector<Level> levels_;
};

}  // namespace pelmora
