#include "pelmora/graph/id_slot_map.h"

#include <algorithm>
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
    if (id < dense_.size() && dense_[id] != 0) return dense_[id] - 1;
    // An id may have gone to the table before the array grew past it.
    if (hashed_ == 0) return std::nullopt;
    return find_hashed(id);
}

std::optional<uint32_t> IdSlotMap::find_hashed(uint64_t id) const {
    for (size_t i = home(id);; i = (i + 1) & (cells_.size() - 1)) {
        const Cell& c = cells_[i];
        if (c.slot_plus_one == 0) return std::nullopt;
        if (c.id == id) return c.slot_plus_one - 1;
    }
}

uint32_t IdSlotMap::find_or_insert(uint64_t id, uint32_t slot, bool& inserted) {
    if (auto found = find(id)) {
        inserted = false;
        return *found;
    }
    inserted = true;
    ++size_;
    // The array covers ids up to four times the entry count, so it never holds more than
    // 16 bytes per entry.
    const uint64_t limit = std::max<uint64_t>(4096, uint64_t{4} * size_);
    if (id < limit) {
        if (id >= dense_.size()) dense_.resize(std::min<uint64_t>(limit, std::max<uint64_t>(id + 1, dense_.size() * 2)));
        dense_[id] = slot + 1;
        return slot;
    }
    // Kept at most 7/8 full so a probe always ends at an empty cell.
    if ((hashed_ + 1) * 8 > cells_.size() * 7) grow();
    size_t i = home(id);
    while (cells_[i].slot_plus_one != 0) i = (i + 1) & (cells_.size() - 1);
    cells_[i] = Cell{id, slot + 1};
    ++hashed_;
    return slot;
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
