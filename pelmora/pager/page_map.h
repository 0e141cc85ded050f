// PageMap: page number -> a small value, in one open-addressed table; PageSet: page numbers.
//
// The pager looks pages up several times per row it writes (its cache, the pages a
// transaction changed, the frames it spilled). A node-based map costs a division and one or
// two cache misses per look-up; here a look-up is a multiply, a shift and, nearly always, a
// read of one cache line of a table under twice the entries' size.
//
// Linear probing, at most 70 % full, no tombstones: erase moves the entries after it back
// into the gap. Page 0 is never a key (no page has that number): it marks an empty slot.
// Iteration order is the table's, not the keys'; changing the map while iterating it is not
// allowed. Not thread-safe: the owner's lock guards it.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelmora {

template <typename V>
class PageMap {
public:
    [[nodiscard]] size_t size() const { return count_; }
    [[nodiscard]] bool empty() const { return count_ == 0; }
    [[nodiscard]] bool contains(uint32_t page_no) const { return find(page_no) != nullptr; }

    [[nodiscard]] const V* find(uint32_t page_no) const {
        if (count_ == 0 || page_no == 0) return nullptr;
        for (size_t i = home(page_no);; i = (i + 1) & mask_) {
            const Entry& e = slots_[i];
            if (e.key == page_no) return &e.value;
            if (e.key == 0) return nullptr;
        }
    }
    [[nodiscard]] V* find(uint32_t page_no) {
        return const_cast<V*>(static_cast<const PageMap&>(*this).find(page_no));
    }

    // Sets the page's value; answers whether the page was new.
    bool insert_or_assign(uint32_t page_no, V value) {
        bool added = false;
        slot_for(page_no, added) = value;
        return added;
    }
    // Adds the page with `value` unless present; answers whether it was added.
    bool try_insert(uint32_t page_no, V value) {
        bool added = false;
        V& v = slot_for(page_no, added);
        if (added) v = value;
        return added;
    }

    // Answers whether the page was there.
    bool erase(uint32_t page_no) {
        if (count_ == 0 || page_no == 0) return false;
        size_t i = home(page_no);
        while (slots_[i].key != page_no) {
            if (slots_[i].key == 0) return false;
            i = (i + 1) & mask_;
        }
        // Backward shift: an entry after the gap moves into it unless its home lies
        // (cyclically) after the gap and at or before the entry itself.
        size_t gap = i;
        for (size_t j = (i + 1) & mask_; slots_[j].key != 0; j = (j + 1) & mask_) {
            const size_t h = home(slots_[j].key);
            const bool stays = gap <= j ? (gap < h && h <= j) : (gap < h || h <= j);
            if (stays) continue;
            slots_[gap] = slots_[j];
            gap = j;
        }
        slots_[gap] = Entry{};
        --count_;
        return true;
    }

    // Empties the map; a large table is given back rather than cleared slot by slot.
    void clear() {
        if (slots_.size() > 4 * kMinSlots) {
            slots_ = {};
            mask_ = 0;
            shift_ = 32;
        } else {
            for (Entry& e : slots_) e = Entry{};
        }
        count_ = 0;
    }

    // f(page_no, value) for every entry.
    template <typename F>
    void for_each(F&& f) const {
        for (const Entry& e : slots_)
            if (e.key != 0) f(e.key, e.value);
    }

private:
    struct Entry {
        uint32_t key = 0;
        [[no_unique_address]] V value{};
    };
    static constexpr size_t kMinSlots = 16;

    // Fibonacci hashing: page numbers come in runs, which the multiply spreads over the table.
    [[nodiscard]] size_t home(uint32_t key) const {
        return static_cast<size_t>(static_cast<uint32_t>(key * 2654435769u) >> shift_);
    }

    V& slot_for(uint32_t page_no, bool& added) {
        assert(page_no != 0);
        if (10 * (count_ + 1) > 7 * slots_.size()) grow();
        size_t i = home(page_no);
        while (slots_[i].key != 0) {
            if (slots_[i].key == page_no) return slots_[i].value;
            i = (i + 1) & mask_;
        }
        slots_[i].key = page_no;
        ++count_;
        added = true;
        return slots_[i].value;
    }

    void grow() {
        std::vector<Entry> old = std::move(slots_);
        const size_t n = old.empty() ? kMinSlots : 2 * old.size();
        slots_.assign(n, Entry{});
        mask_ = n - 1;
        shift_ = 32;
        for (size_t s = n; s > 1; s >>= 1) --shift_;
        for (const Entry& e : old) {
            if (e.key == 0) continue;
            size_t i = home(e.key);
            while (slots_[i].key != 0) i = (i + 1) & mask_;
            slots_[i] = e;
        }
    }

    std::vector<Entry> slots_;
    size_t count_ = 0;
    size_t mask_ = 0;
    int shift_ = 32;
};

// Page numbers, as a PageMap without values.
class PageSet {
public:
    [[nodiscard]] size_t size() const { return map_.size(); }
    [[nodiscard]] bool empty() const { return map_.empty(); }
    [[nodiscard]] bool contains(uint32_t page_no) const { return map_.contains(page_no); }
    // Answers whether the page was new.
    bool insert(uint32_t page_no) { return map_.try_insert(page_no, Nothing{}); }
    bool erase(uint32_t page_no) { return map_.erase(page_no); }
    void clear() { map_.clear(); }
    template <typename F>
    void for_each(F&& f) const {
        map_.for_each([&](uint32_t page_no, Nothing) { f(page_no); });
    }

private:
    struct Nothing {};
    PageMap<Nothing> map_;
};

}  // namespace pelmora
