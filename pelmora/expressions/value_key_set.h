// ValueKeySet: the member set of an IN list or IN subquery, for one hash look-up per row.
// Built once, then only read; condition trees share it by reference count.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "pelmora/sql/value.h"

namespace pelmora {

struct ValueKeySet {
    std::vector<Value> others;               // Blob and Vector members, in input order
    std::unordered_set<int64_t> integers;
    std::unordered_set<uint64_t> reals;      // bit patterns; both zeros as 0.0, no NaN
    std::unordered_set<std::string> texts;
    bool has_null = false;                   // read by NOT IN, not by key_set_contains
};

using SharedKeySet = std::shared_ptr<const ValueKeySet>;

[[nodiscard]] ValueKeySet build_value_key_set(const std::vector<Value>& values);
[[nodiscard]] SharedKeySet make_shared_key_set(const std::vector<Value>& values);

// Integers and reals match numerically and exactly (1 IN (1.0) holds, 2^53 + 1 does not
// match the real 2^53); Text only Text; NULL and NaN never.
[[nodiscard]] bool key_set_contains(const ValueKeySet& set, const Value& v);

// Integers, then reals, then texts (each in its set's order), then the other members not
// yet listed.
[[nodiscard]] std::vector<Value> collect_key_set_values(const ValueKeySet& set);

// Ascending, without duplicates: the integers and the whole reals inside the i64 range.
[[nodiscard]] std::vector<int64_t> sorted_rowids_from_set(const ValueKeySet& set);

}  // namespace pelmora
