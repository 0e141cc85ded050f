// IdSlotMap: a flat hash map from a 64-bit id to a 32-bit slot, for the graph store.
//
// Ids are mostly small and dense (1, 2, 3, ...), so ids below a few times the entry count
// sit in a plain array indexed by id; the rest go to an open-addressing table with linear
// probing, seeded once per process so chosen ids cannot be lined up to collide. Slots are
// stored plus one, 0 marking an empty place, so every id is allowed. Nothing is ever
// erased. Not thread-safe: the graph store's lock guards it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace pelmora {

class IdSlotMap {
public:
    [[nodiscard]] std::optional<uint32_t> find(uint64_t id) const;
    // The slot of `id`, entering `slot` first when the id is new; `inserted` tells which.
    uint32_t find_or_insert(uint64_t id, uint32_t slot, bool& inserted);
    [[nodiscard]] size_t size() const { return size_; }
    [[nodiscard]] size_t memory_bytes() const {
        return dense_.capacity() * sizeof(uint32_t) + cells_.capacity() * sizeof(Cell);
    }

private:
    struct Cell {
        uint64_t id = 0;
        uint32_t slot_plus_one = 0;  // 0: empty
    };
    [[nodiscard]] size_t home(uint64_t id) const;
    [[nodiscard]] std::optional<uint32_t> find_hashed(uint64_t id) const;
    void grow();

    std::vector<uint32_t> dense_;  // slot + 1 by id
    std::vector<Cell> cells_;      // size a power of two, or empty
    size_t size_ = 0;
    size_t hashed_ = 0;
};

}  // namespace pelmora
