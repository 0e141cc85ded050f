// JoinKeyIndex: the rows of a join's indexed side by key, built once, then probed row by row.
//
// Rows are added in their order, then finish() lays the index out; find() gives a key's
// rows in the order they were added. NULL keys are left out and values of different kinds
// never match: Integers pair by value, other kinds by their group key (so Integer 1, Real
// 1.0 and Text '1' stay apart).
//
// Integer keys, by far the common case, lie in one array holding every key's rows end to
// end. Keys packed into a range at most about twice their count (ids, dense codes) find
// their run through a list of offsets indexed by key; others through an open-addressing
// table (linear probing, at most two thirds full). Either way a probe reads one slot and
// one run of row numbers, and the build allocates a few lists, not a node and a list per key.
//
// Not thread-safe; add, then finish once, then find any number of times.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pelmora/sql/value.h"

namespace pelmora {

class JoinKeyIndex {
public:
    void add(const Value& key, uint32_t row);
    void finish();

    // The rows added under `key`, in their order; empty when none (or the key is NULL).
    [[nodiscard]] std::span<const uint32_t> find(const Value& key) const {
        if (key.kind() == Value::Kind::Integer) return find_integer(key.as_integer());
        if (key.is_null() || others_.empty()) return {};
        return find_other(key);
    }
    [[nodiscard]] std::span<const uint32_t> find_integer(int64_t key) const {
        if (!dense_.empty()) {
            const uint64_t i = dense_slot(key);  // keys below the range wrap past its end
            if (i >= dense_.size() - 1) return {};
            return {rows_.data() + dense_[i], dense_[i + 1] - dense_[i]};
        }
        if (slots_.empty()) return {};
        for (size_t i = slot_of(key);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.count == 0) return {};
            if (s.key == key) return {rows_.data() + s.first, s.count};
        }
    }

    // Rows added under a key that is not NULL, and the distinct keys among them.
    [[nodiscard]] size_t size() const { return rows_.size() + other_rows_; }
    [[nodiscard]] size_t distinct() const { return int_keys_ + others_.size(); }

private:
    struct Slot {
        int64_t key = 0;
        uint32_t first = 0;  // position of the key's first row in rows_
        uint32_t count = 0;  // 0: the slot is free
    };
    [[nodiscard]] size_t slot_of(int64_t key) const {
        // Fibonacci hashing: the top bits of the product spread runs of keys over the table.
        return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    [[nodiscard]] uint64_t dense_slot(int64_t key) const {
        return static_cast<uint64_t>(key) - static_cast<uint64_t>(dense_lo_);
    }
    [[nodiscard]] std::span<const uint32_t> find_other(const Value& key) const;
    void finish_dense(int64_t lo, uint64_t span);
    void finish_hashed();

    std::deque<std::pair<int64_t, uint32_t>> pending_;  // Integer keys until finish(); never moved
    // Dense keys: the rows of key dense_lo_ + i are rows_[dense_[i]] up to rows_[dense_[i + 1]].
    int64_t dense_lo_ = 0;
    std::vector<uint32_t> dense_;
    // Otherwise the table, its slots pointing into rows_.
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    unsigned shift_ = 63;
    std::vector<uint32_t> rows_;
    size_t int_keys_ = 0;
    std::unordered_map<GroupKey, std::vector<uint32_t>, GroupKeyHash, GroupKeyEq> others_;
    size_t other_rows_ = 0;
};

}  // namespace pelmora
