#include "pelmora/graph/id_slot_map.h"

#include <random>

namespace pelmora {

namespace {

uint64_t process_seed() {
    static const uint64_t seed = [] {
        std::random_device rd;
        return (uint64_t{rd()} << 32) ^ rd();
    }();
    return seed;
}

// splitmix64's finaliser: every input bit reaches every output bit.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

size_t IdSlotMap::home(uint64_t id) const { return mix(id ^ process_seed()) & (cells_.size() - 1); }

std::optional<uint32_t> IdSlotMap::find(uint64_t id) const {
    if (cells_.empty()) return std::nullopt;
    for (size_t i = home(id);; i = (i + 1) & (cells_.size() - 1)) {
        const Cell& c = cells_[i];
        if (c.slot_plus_one == 0) return std::nullopt;
        if (c.id == id) return c.slot_plus_one - 1;
    }
}

uint32_t IdSlotMap::find_or_insert(uint64_t id, uint32_t slot, bool& inserted) {
    // Kept at most 7/8 full so a probe always ends at an empty cell.
    if ((size_ + 1) * 8 > cells_.size() * 7) grow();
    for (size_t i = home(id);; i = (i + 1) & (cells_.size() - 1)) {
        Cell& c = cells_[i];
        if (c.slot_plus_one == 0) {
            c.id = id;
            c.slot_plus_one = slot + 1;
            ++size_;
            inserted = true;
            return slot;
        }
        if (c.id == id) {
            inserted = false;
            return c.slot_plus_one - 1;
        }
    }
}

void IdSlotMap::grow() {
    std::vector<Cell> old = std::move(cells_);
    cells_.assign(old.empty() ? 16 : old.size() * 2, Cell{});
    for (const Cell& c : old) {
        if (c.slot_plus_one == 0) continue;
        size_t i = home(c.id);
        while (cells_[i].slot_plus_one != 0) i = (i + 1) & (cells_.size() - 1);
        cells_[i] = c;
    }
}

}  // namespace pelmora
