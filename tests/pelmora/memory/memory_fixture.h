// Helpers of the memory tests that use a whole database: memories stored in a transaction
// of their own, raw rows of "__sys_memory", and the stored rows read back.
#pragma once

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pelmora/btree/btree.h"
#include "pelmora/catalog/pager_catalog_storage.h"
#include "pelmora/database/database.h"
#include "tests/support/temp_dir.h"

namespace pelmora::test {

inline Database open_memory_db(const std::string& path, PagerOptions options = {}) {
    auto db = Database::open(path, std::move(options));
    EXPECT_TRUE(db) << db.error().message();
    return std::move(*db);
}

// A copy of the database at `base` (VACUUM INTO), at `path`.
inline std::string copy_of(const std::string& base, const std::string& path) {
    Database src = open_memory_db(base);
    EXPECT_TRUE(src.execute("VACUUM INTO '" + path + "'"));
    return path;
}

inline MemoryDocument doc(std::string content, std::vector<std::string> tags = {}) {
    MemoryDocument d;
    d.content = std::move(content);
    d.tags = std::move(tags);
    d.importance = 0.5f;
    return d;
}

// Stores the documents as one memory insert; returns the entry ids.
inline std::vector<uint64_t> put_memories(Database& db, const std::vector<MemoryDocument>& docs, uint64_t now = 1000) {
    auto ids = db.memory_insert(docs, false, now);
    EXPECT_TRUE(ids) << ids.error().message();
    return ids ? *ids : std::vector<uint64_t>{};
}

// Stores a payload as it is under `key`, creating the table when needed.
inline void put_raw_memory_row(Database& db, uint64_t key, const std::vector<uint8_t>& payload) {
    db.with_locked_state([&](EngineState& s, Pager& p) {
        ASSERT_TRUE(p.begin_transaction());
        PagerCatalogStorage store(p);
        auto root = s.catalog.ensure_system_table(store, kMemoryTable, memory_table_columns());
        ASSERT_TRUE(root);
        ASSERT_TRUE(btree_insert(p, *root, key, payload));
        ASSERT_TRUE(p.commit());
    });
}

// Row key -> content of every stored memory row.
inline std::map<uint64_t, std::string> stored_memories(Database& db) {
    std::map<uint64_t, std::string> out;
    db.with_locked_state([&](EngineState& s, Pager& p) {
        const TableDef* t = s.catalog.get_table(kMemoryTable);
        if (!t) return;
        auto cells = btree_collect_all(p, t->root_page);
        ASSERT_TRUE(cells);
        for (const auto& c : *cells) {
            auto e = decode_memory_entry(c.row_id, c.payload);
            ASSERT_TRUE(e) << e.error().message();
            out[c.row_id] = e->content;
        }
    });
    return out;
}

// Entry id -> content of every entry the memory index holds.
inline std::map<uint64_t, std::string> indexed_memories(Database& db) {
    std::map<uint64_t, std::string> out;
    db.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) {
        for (const auto& [id, e] : ix.entries) out[id] = e.content;
    });
    return out;
}

inline std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace pelmora::test
