// Filling a fresh index from the stored rows, with the text cache and the index cache.
#include <fmt/format.h>

#include <cstdint>

#include "pelmora/btree/btree.h"
#include "pelmora/memory/memory_cache.h"
#include "pelmora/memory/memory_index.h"
#include "pelmora/memory/memory_load.h"
#include "pelmora/memory/memory_text_cache.h"
#include "platform/named_thread.h"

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

DbResult<void> memory_load_entry_cb(MemoryIndex& index, MemoryTextCache& text, uint64_t key,
                                    std::span<const uint8_t> payload) {
    auto entry = decode_memory_entry(key, payload);
    if (!entry) return std::unexpected(entry.error());
    if (entry->id != key)
        return std::unexpected(
            DbError::corrupted(fmt::format("Memory record key {} does not match payload ID {}", key, entry->id)));
    const bool vouched = text.vouches_for(*entry);
    if (!vouched && !entry->content_hash.empty() && compute_content_hash(entry->content) != entry->content_hash)
        return std::unexpected(
            DbError::corrupted(fmt::format("Memory record {} content does not match its content_hash", key)));
    if (auto r = index.add_entry(std::move(*entry), !vouched); !r) return r;
    if (vouched) text.take(key);
    return {};
}

DbResult<void> MemoryIndex::load(const Catalog& catalog, Pager& pager) {
    const TableDef* table = catalog.get_table(kMemoryTable);
    MemoryTextCache text = table ? MemoryTextCache::read(catalog, pager) : MemoryTextCache{};
    if (table) {
        // The record's document count is what the rows most likely hold.
        entries.reserve(text.documents());
        key_records.reserve(text.documents());
        // One bad row costs its own entry, not the database: it is left out, counted, and
        // its key kept clear of new ids so its row is never written over.
        auto walk = btree_scan_range(pager, table->root_page, std::nullopt, std::nullopt, false,
                                     [&](uint64_t key, std::span<const uint8_t> payload) -> DbResult<bool> {
                                         if (auto r = memory_load_entry_cb(*this, text, key, payload); !r) {
                                             if (unreadable.count++ == 0)
                                                 unreadable.first_error = at_memory_row(key, r.error()).message();
                                             if (key >= next_id && key != UINT64_MAX) next_id = key + 1;
                                         }
                                         return true;
                                     });
        if (!walk) return std::unexpected(walk.error());
    }
    // The stored tokenisation goes into the text index while the vector spaces come back
    // from the index cache: neither touches what the other fills.
    bool restored = true;
    auto beside = platform::NamedThread::start("pelmora-text", 0, [&] { restored = text.restore(text_index); });
    if (!beside) restored = text.restore(text_index);
    load_memory_cache(*this, catalog, pager);
    if (beside) beside->join();
    // Whether the text cache gave every entry's tokenisation; if not, the next save writes it.
    bool text_whole = text.taken() == entries.size();
    if (!restored) {
        // The term section did not hold up: what it was to give is tokenised after all.
        text_whole = false;
        for (const auto& [id, e] : entries)
            if (!text_index.document_lengths().contains(id)) text_index.index_document(id, e.content);
    }
    // Nothing is placed yet but what the cache restored: an entry without a vector has no
    // placement to refresh.
    std::erase_if(pending, [&](uint64_t id) {
        auto e = entries.find(id);
        return e == entries.end() || !e->second.vector;
    });
    cache_current = cache_current && pending.empty() && text_whole;
    return {};
}

}  // namespace pelmora
