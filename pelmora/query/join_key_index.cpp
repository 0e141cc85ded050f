#include "pelmora/query/join_key_index.h"

#include <algorithm>
#include <bit>

namespace pelmora {

void JoinKeyIndex::add(const Value& key, uint32_t row) {
    if (key.is_null()) return;
    if (key.kind() == Value::Kind::Integer) {
        pending_.emplace_back(key.as_integer(), row);
        return;
    }
    others_[GroupKey{key.to_group_key()}].push_back(row);
    ++other_rows_;
}

void JoinKeyIndex::finish() {
    const size_t n = pending_.size();
    if (n == 0) return;
    int64_t lo = pending_.front().first, hi = lo;
    for (const auto& [key, row] : pending_) {
        lo = std::min(lo, key);
        hi = std::max(hi, key);
    }
    // Keys packed into a range not much wider than their count (row ids, dense codes) index
    // a list of offsets directly: a fraction of the table's size, and no key to compare.
    const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    if (span < 2 * uint64_t{n} + 16) finish_dense(lo, span);
    else finish_hashed();
    std::deque<std::pair<int64_t, uint32_t>>().swap(pending_);
}

void JoinKeyIndex::finish_dense(int64_t lo, uint64_t span) {
    dense_lo_ = lo;
    dense_.assign(static_cast<size_t>(span) + 2, 0);
    for (const auto& [key, row] : pending_) ++dense_[dense_slot(key) + 1];
    for (size_t i = 0; i + 1 < dense_.size(); ++i) {
        int_keys_ += dense_[i + 1] != 0;
        dense_[i + 1] += dense_[i];
    }
    std::vector<uint32_t> at(dense_.begin(), dense_.end() - 1);
    rows_.resize(pending_.size());
    for (const auto& [key, row] : pending_) rows_[at[dense_slot(key)]++] = row;
}

void JoinKeyIndex::finish_hashed() {
    const size_t n = pending_.size();
    // Sized for every key distinct; duplicates only leave the table emptier.
    const size_t capacity = std::bit_ceil(std::max<size_t>(16, n + n / 2 + 1));
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    shift_ = static_cast<unsigned>(64 - std::countr_zero(capacity));
    // Count each key's rows, noting each row's slot; then each slot's `first` is set to the
    // end of its run, and the rows, put in from the last, walk it back to the run's start.
    std::vector<uint32_t> slot_of_row(n);
    for (size_t r = 0; r < n; ++r) {
        const int64_t key = pending_[r].first;
        size_t i = slot_of(key);
        while (slots_[i].count != 0 && slots_[i].key != key) i = (i + 1) & mask_;
        Slot& s = slots_[i];
        if (s.count == 0) {
            s.key = key;
            ++int_keys_;
        }
        ++s.count;
        slot_of_row[r] = static_cast<uint32_t>(i);
    }
    uint32_t end = 0;
    for (Slot& s : slots_) {
        end += s.count;
        s.first = end;
    }
    rows_.resize(n);
    for (size_t r = n; r-- > 0;) rows_[--slots_[slot_of_row[r]].first] = pending_[r].second;
}

std::span<const uint32_t> JoinKeyIndex::find_other(const Value& key) const {
    auto it = others_.find(GroupKey{key.to_group_key()});
    if (it == others_.end()) return {};
    return it->second;
}

}  // namespace pelmora
