/*
 * Keeps lists of row ids per indexed value and converts them to and from the single payload a
 * B-tree stores under a key. Inserts, lookups and removals work on the decoded bucket in memory,
 * searching its entries one by one, so a changed bucket must be encoded and stored again by the
 * caller. Encoding writes a marker, a version and the entries with their row ids as differences;
 * decoding checks each length against the payload and passes data without the marker to the legacy
 * decoder.
 */
#include "pelmora/btree/index_bucket.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/index_bucket_legacy.h"
#include "pelmora/btree/record_codec.h"

namespace pelmora {
namespace {

DbError bucket_corrupt(const char* what) {
    return DbError::corrupted(fmt::format("Index bucket corrupted: {}", what));
}

// Maps small differences of either sign to small numbers, which keeps their varints short: 0, -1,
// 1, -2 become 0, 1, 2, 3.
uint64_t zigzag(uint64_t delta) {
    auto d = static_cast<int64_t>(delta);
    return (static_cast<uint64_t>(d) << 1) ^ static_cast<uint64_t>(d >> 63);
}
// The subtraction gives all zeros or all ones, so 3 becomes 1 with every bit flipped, which is -2.
uint64_t unzigzag(uint64_t z) { return (z >> 1) ^ (0 - (z & 1)); }

IndexPostingEntry* find_entry(std::vector<IndexPostingEntry>& entries, const Value& v) {
    for (auto& e : entries)
        if (e.value.eq(v)) return &e;
    return nullptr;
}

}  // namespace

// Keeps one entry per value and each row id once within it; inserting an existing pair changes
// nothing.
void IndexBucket::insert(const Value& value, uint64_t row_id) {
    if (auto* e = find_entry(entries, value)) {
        if (std::find(e->row_ids.begin(), e->row_ids.end(), row_id) == e->row_ids.end()) e->row_ids.push_back(row_id);
        return;
    }
    entries.push_back(IndexPostingEntry{value, {row_id}});
}

// The span points into the bucket, so an insert or remove can invalidate it.
std::optional<std::span<const uint64_t>> IndexBucket::find(const Value& value) const {
    for (const auto& e : entries)
        if (e.value.eq(value)) return std::span<const uint64_t>(e.row_ids);
    return std::nullopt;
}

bool IndexBucket::remove(const Value& value, uint64_t row_id) {
    bool removed = false;
    if (auto* e = find_entry(entries, value)) {
        auto end = std::remove(e->row_ids.begin(), e->row_ids.end(), row_id);
        removed = end != e->row_ids.end();
        e->row_ids.erase(end, e->row_ids.end());
    }
    // Without this, `find` would return an empty span for a value whose last row is gone, instead
    // of nullopt.
    std::erase_if(entries, [](const IndexPostingEntry& e) { return e.row_ids.empty(); });
    return removed;
}

DbResult<Bytes> encode_index_bucket(const IndexBucket& bucket) {
    Bytes out;
    out.reserve(24 * bucket.entries.size() + 16);
    out.push_back(0xB7);
    out.push_back(1);
    varint_append(bucket.entries.size(), out);
    Bytes scratch;
    for (const auto& e : bucket.entries) {
        if (auto r = encode_record_into(std::span<const Value>(&e.value, 1), scratch); !r)
            return std::unexpected(r.error());
        varint_append(scratch.size(), out);
        out.insert(out.end(), scratch.begin(), scratch.end());
        varint_append(e.row_ids.size(), out);
        uint64_t prev = 0;
        for (uint64_t id : e.row_ids) {
            // Ids keep their insertion order, so differences can be negative: 100, 103, 101 are
            // written as 200, 6, 3.
            varint_append(zigzag(id - prev), out);
            prev = id;
        }
    }
    return out;
}

DbResult<IndexBucket> decode_index_bucket(std::span<const uint8_t> s) {
    IndexBucket bucket;
    size_t len = s.size();
    if (len == 0) return bucket;
    if (s[0] != 0xB7) return decode_legacy_index_bucket(s);
    if (len == 1 || s[1] != 1) return std::unexpected(bucket_corrupt("unsupported version"));
    size_t p = 2;
    auto count = varint_decode(s.subspan(p));
    if (!count) return std::unexpected(count.error());
    // Each entry takes at least one byte, so a larger count must be false; checking it here also
    // bounds the reserve below.
    if (count->first > len) return std::unexpected(bucket_corrupt("entry count exceeds payload"));
    p += count->second;
    bucket.entries.reserve(static_cast<size_t>(count->first));
    std::vector<Value> values;
    for (uint64_t e = 0; e < count->first; ++e) {
        if (p > len) return std::unexpected(bucket_corrupt("truncated"));
        auto r = varint_decode(s.subspan(p));
        if (!r) return std::unexpected(r.error());
        p += r->second;
        if (r->first > SIZE_MAX - p) return std::unexpected(bucket_corrupt("value length"));
        if (r->first > len - p) return std::unexpected(bucket_corrupt("value truncated"));
        auto record = s.subspan(p, static_cast<size_t>(r->first));
        p += record.size();
        if (auto d = decode_record(record, {}, values); !d) return std::unexpected(d.error());
        if (values.empty()) return std::unexpected(bucket_corrupt("empty value"));
        IndexPostingEntry entry{std::move(values.front()), {}};
        auto c = varint_decode(s.subspan(p));
        if (!c) return std::unexpected(c.error());
        if (c->first > len) return std::unexpected(bucket_corrupt("row count exceeds payload"));
        p += c->second;
        entry.row_ids.reserve(static_cast<size_t>(c->first));
        uint64_t prev = 0;
        for (uint64_t i = 0; i < c->first; ++i) {
            if (p > len) return std::unexpected(bucket_corrupt("truncated"));
            auto z = varint_decode(s.subspan(p));
            if (!z) return std::unexpected(z.error());
            p += z->second;
            // Unsigned wrap-around undoes the encoder's subtraction exactly, including for
            // negative steps.
            prev += unzigzag(z->first);
            entry.row_ids.push_back(prev);
        }
        bucket.entries.push_back(std::move(entry));
    }
    // Leftover bytes mean the counts and the content disagree.
    if (p != len) return std::unexpected(bucket_corrupt("trailing bytes"));
    return bucket;
}

// nullopt means that nothing is stored under the key; a stored empty payload gives a bucket
// without entries.
DbResult<std::optional<IndexBucket>> read_index_bucket(Pager& pager, uint32_t root, uint64_t key) {
    auto payload = btree_get(pager, root, key);
    if (!payload) return std::unexpected(payload.error());
    if (!*payload) return std::optional<IndexBucket>{};
    auto b = decode_index_bucket(**payload);
    if (!b) return std::unexpected(b.error());
    return std::optional<IndexBucket>(std::move(*b));
}

}  // namespace pelmora
