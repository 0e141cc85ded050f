// Bulk changes along a key range: every cell with lo <= key <= hi is visited in ascending key
// order and kept, removed or given a new payload where it lies, leaf by leaf. A leaf is
// reached by one descent, changed once per cell without a descent (or once for all its
// removals, for an editor that does not read the tree), and repacked once when the walk
// leaves it if cells were removed; a new payload that no longer fits its leaf goes in through
// btree_insert (which may split it), after which the walk finds its place again.
//
// The result is what deleting or replacing the same keys one by one in key order gives;
// only the pages' inner layout may differ.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "pelmora/pager/pager.h"

namespace pelmora {

// What happens to one visited cell.
struct CellEdit {
    enum class Kind { Keep, Remove, Replace };
    Kind kind = Kind::Keep;
    std::span<const uint8_t> payload;  // Replace: the full new payload, read before visit returns again

    static CellEdit keep() { return {}; }
    static CellEdit remove() { return {Kind::Remove, {}}; }
    static CellEdit replace(std::span<const uint8_t> p) { return {Kind::Replace, p}; }
};

class RangeEditor {
public:
    virtual ~RangeEditor() = default;
    // One cell, with its full payload (valid for the call). The editor may read any tree,
    // this one included (which then holds every change made so far), and change other
    // trees; it must not change this one.
    [[nodiscard]] virtual DbResult<CellEdit> visit(uint64_t key, std::span<const uint8_t> payload) = 0;
    // Runs once the edit of `key` is stored. May change anything; answers true when it
    // changed this tree, so that the walk finds its place again.
    [[nodiscard]] virtual DbResult<bool> stored(uint64_t key, CellEdit::Kind kind) { return false; }
    // False when neither visit nor stored reads this tree and stored never changes it: the
    // walk then holds a leaf's removals back and makes them in one change of the leaf, with
    // its repack, when it leaves the leaf (or before it replaces a cell, or fails).
    [[nodiscard]] virtual bool reads_own_tree() const { return true; }
};

[[nodiscard]] DbResult<void> btree_edit_range(Pager& pager, uint32_t root, uint64_t lo, uint64_t hi,
                                              RangeEditor& editor);

// btree_edit_range over each range in turn, in one transaction of its own where none is
// open. While the ranges ascend and the tree stays unchanged, a range starts in the leaf
// the last one ended in when it falls there, else descends from the lowest page of the last
// descent that holds it, not from the root.
[[nodiscard]] DbResult<void> btree_edit_ranges(Pager& pager, uint32_t root,
                                               std::span<const std::pair<uint64_t, uint64_t>> ranges,
                                               RangeEditor& editor);

}  // namespace pelmora
