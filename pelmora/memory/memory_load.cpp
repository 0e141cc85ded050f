// Filling a fresh index from the stored rows.
#include <fmt/format.h>

#include "pelmora/btree/btree.h"
#include "pelmora/memory/memory_cache.h"
#include "pelmora/memory/memory_index.h"
#include "pelmora/memory/memory_load.h"

namespace pelmora {

namespace {

// The row's place goes in front of the failure, so a bad row can be found and removed.
DbError at_memory_row(uint64_t key, const DbError& e) {
    const std::string where = fmt::format("{} row {}: ", kMemoryTable, key);
    switch (e.kind()) {
        case DbError::Kind::Corrupted: return DbError::corrupted(where + e.text());
        case DbError::Kind::Constraint: return DbError::constraint(where + e.text());
        default: return DbError::corrupted(where + e.message());
    }
}

}  // namespace

DbResult<bool> memory_load_entry_cb(MemoryIndex& index, uint64_t key, std::span<const uint8_t> payload) {
    auto entry = decode_memory_entry(key, payload);
    if (!entry) return std::unexpected(entry.error());
    if (entry->id != key)
        return std::unexpected(
            DbError::corrupted(fmt::format("Memory record key {} does not match payload ID {}", key, entry->id)));
    if (auto r = index.add_entry(std::move(*entry)); !r) return std::unexpected(r.error());
    return true;
}

DbResult<void> MemoryIndex::load(const Catalog& catalog, Pager& pager) {
    if (const TableDef* table = catalog.get_table(kMemoryTable)) {
        std::optional<DbError> row_error;
        auto walk = btree_scan_range(pager, table->root_page, std::nullopt, std::nullopt, false,
                                     [&](uint64_t key, std::span<const uint8_t> payload) -> DbResult<bool> {
                                         auto r = memory_load_entry_cb(*this, key, payload);
                                         if (!r) row_error = at_memory_row(key, r.error());
                                         return r;
                                     });
        if (row_error) return std::unexpected(std::move(*row_error));
        if (!walk) return std::unexpected(walk.error());
    }
    load_memory_cache(*this, catalog, pager);
    // Nothing is placed yet but what the cache restored: an entry without a vector has no
    // placement to refresh.
    std::erase_if(pending, [&](uint64_t id) {
        auto e = entries.find(id);
        return e == entries.end() || !e->second.vector;
    });
    cache_current = cache_current && pending.empty();
    return {};
}

}  // namespace pelmora
