// IdSlotMap: a flat hash map from a 64-bit id to a 32-bit slot, for the graph store.
//
// Open addressing with linear probing in one array; every key is allowed (an empty cell is
// marked by slot 0, slots are stored plus one). The hash is seeded once per process, so
// chosen ids cannot be lined up to collide. Nothing is ever erased. Not thread-safe: the
// graph store's lock guards it.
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
    [[nodiscard]] size_t memory_bytes() const { return cells_.capacity() * sizeof(Cell); }

private:
    struct Cell {
        uint64_t id = 0;
        uint32_t slot_plus_one = 0;  // 0: empty
    };
    [[nodiscard]] size_t home(uint64_t id) const;
    void grow();

    std::vector<Cell> cells_;  // size a power of two, or empty
    size_t size_ = 0;
};

}  // namespace pelmora
