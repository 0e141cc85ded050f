// Recomputes every map and counter of a MemoryIndex from its entries and reports the first
// difference ("" when the index is exact). Cheap enough to run after every step of a
// property test on a small index.
#pragma once

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "pelmora/memory/memory_index.h"

namespace pelmora::test {

// Works in two stages: the entries are walked to rebuild the derived maps and the byte total, then
// vector placements are checked from both ends, space to entry and entry to space. Later checks
// lean on earlier ones having passed, so keep their order.
inline std::string check_memory_index(const MemoryIndex& ix) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // Together with the lookup by id below, equal sizes rule out a record left behind for a
    // removed entry.
    if (ix.key_records.size() != ix.entries.size())
        return fmt::format("{} key records for {} entries", ix.key_records.size(), ix.entries.size());
    decltype(ix.external_ids) external;
    decltype(ix.key_index) keys;
    decltype(ix.space_registry) registry;
    uint64_t resident = 0;
    for (const auto& [id, e] : ix.entries) {
        if (e.id != id) return fmt::format("entry {} is filed under {}", e.id, id);
        if (id == 0 || id == kMax) return fmt::format("entry id {} out of range", id);
        // With entries 3 and 7, next_id must be at least 8, so it cannot name an id in use.
        if (id >= ix.next_id) return fmt::format("next_id {} not above entry {}", ix.next_id, id);
        if (e.content_hash.empty() || e.revision == 0) return fmt::format("entry {} not completed", id);
        auto rec = ix.key_records.find(id);
        if (rec == ix.key_records.end()) return fmt::format("entry {} has no key record", id);
        const KeyRecord want{external_key(e), entry_index_keys(e), entry_space(e), resident_estimate(e)};
        if (rec->second != want.resident) return fmt::format("key record of {} differs from its entry", id);
        if (want.external_key) external.emplace(*want.external_key, id);
        // Keys and spaces arise here only from entries that have them, so an emptied set or a zero
        // count left in the index makes the comparisons below fail.
        for (const auto& k : want.keys) keys[k].insert(id);
        if (want.space) ++registry[*want.space];
        // Saturates instead of wrapping: at kMax - 5, adding 10 gives kMax.
        resident = resident > kMax - want.resident ? kMax : resident + want.resident;
    }
    if (external != ix.external_ids) return "external_ids differ from the entries";
    if (keys != ix.key_index) return "key_index differs from the entries";
    if (registry != ix.space_registry) return "space_registry differs from the entries";
    if (resident != ix.resident_bytes) return fmt::format("resident_bytes {} != {}", ix.resident_bytes, resident);
    if (ix.text_index.document_count() != ix.entries.size())
        return fmt::format("{} text documents for {} entries", ix.text_index.document_count(), ix.entries.size());
    // One-way rule: an empty pending set does not require cache_current.
    if (ix.cache_current && !ix.pending.empty()) return "cache_current with pending ids";

    // Placements: every entry not pending sits in its own space, and the spaces hold
    // exactly the placed entries (withdrawn nodes as tombstones).
    size_t placed_docs = 0;
    for (const auto& [key, space] : ix.spaces) {
        if (space.documents.empty()) return "an empty space was kept";
        placed_docs += space.documents.size();
        for (const auto& [node, id] : space.documents) {
            // The placement must point back to this same space and node, so two nodes cannot both
            // claim one entry.
            auto p = ix.placements.find(id);
            if (p == ix.placements.end() || !(p->second.first == key) || p->second.second != node)
                return fmt::format("node {} names entry {} without a matching placement", node, id);
            if (!space.hnsw.contains(node) || space.hnsw.tombstones().contains(node))
                return fmt::format("node {} of entry {} is missing or tombstoned", node, id);
            if (node >= space.next_node) return fmt::format("node {} not below next_node", node);
        }
        for (uint64_t t : space.hnsw.tombstones())
            if (!space.hnsw.contains(t)) return fmt::format("tombstone {} names no node", t);
        // Documents are known to be untombstoned nodes by now, so the two groups are disjoint and
        // their sum must be the whole graph. Three documents and one tombstone in a graph of five
        // nodes leave one unaccounted for.
        if (space.hnsw.size() != space.documents.size() + space.hnsw.tombstones().size())
            return "a space holds nodes that are neither documents nor tombstones";
    }
    // Each document already matched its own placement, so equal totals mean no placement lacks a
    // document. That also guarantees that the at() lookup below finds its space.
    if (placed_docs != ix.placements.size()) return "placements and space documents differ in number";
    for (const auto& [id, e] : ix.entries) {
        // A pending entry may still be unplaced or sit at an outdated placement, so its position
        // and vector are not compared.
        if (ix.pending.contains(id)) continue;
        auto p = ix.placements.find(id);
        const auto space = entry_space(e);
        if (!space) {
            if (p != ix.placements.end()) return fmt::format("entry {} without a vector is placed", id);
            continue;
        }
        if (p == ix.placements.end() || !(p->second.first == *space))
            return fmt::format("entry {} is not placed in its space", id);
        const auto node = ix.spaces.at(*space).hnsw.node(p->second.second);
        if (!node || node->vector != normalize_for_space(*e.vector))
            return fmt::format("entry {}'s node does not hold its normalised vector", id);
    }
    // A removed entry may keep its placement only while its id is pending.
    for (const auto& [id, p] : ix.placements)
        if (!ix.entries.contains(id) && !ix.pending.contains(id))
            return fmt::format("removed entry {} is still placed and not pending", id);
    return "";
}

}  // namespace pelmora::test
