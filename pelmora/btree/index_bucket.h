// IndexBucket: the postings stored under one key of a value index. Distinct values may share
// a key (it is a hash), so each entry keeps its value and its row ids.
//
// Binary form: B7 01, varint(entry count), then per entry varint(record length), a one-value
// record, varint(row count) and the row ids as zigzag-coded deltas (mod 2^64, the first from
// 0). An empty payload is an empty bucket.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pelmora/btree/varint.h"
#include "pelmora/error/db_error.h"
#include "pelmora/pager/pager.h"
#include "pelmora/sql/value.h"

namespace pelmora {

struct IndexPostingEntry {
    Value value;
    std::vector<uint64_t> row_ids;  // in the order added
};

struct IndexBucket {
    std::vector<IndexPostingEntry> entries;  // in the order created

    // Value equality: same variant; Integer never equals Real; NaN equals nothing.
    void insert(const Value& value, uint64_t row_id);
    [[nodiscard]] std::optional<std::span<const uint64_t>> find(const Value& value) const;
    // Removes every occurrence of `row_id` under `value`, then drops every empty entry.
    bool remove(const Value& value, uint64_t row_id);
};

[[nodiscard]] DbResult<Bytes> encode_index_bucket(const IndexBucket& bucket);
[[nodiscard]] DbResult<IndexBucket> decode_index_bucket(std::span<const uint8_t> bytes);
// The bucket stored under `key` in the index tree, or none.
[[nodiscard]] DbResult<std::optional<IndexBucket>> read_index_bucket(Pager& pager, uint32_t root, uint64_t key);

}  // namespace pelmora
