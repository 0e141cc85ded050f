// Helpers of the database tests: a fresh database in a private folder, rows written
// straight into a table's tree, state digests, and index images against a fresh build.
#pragma once

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "apps/pelmora_sql/sql_session.h"
#include "tests/pelmora/support/state_digest.h"
#include "pelmora/btree/btree.h"
#include "pelmora/btree/index_bucket.h"
#include "pelmora/btree/record_codec.h"
#include "pelmora/database/database.h"
#include "tests/support/temp_dir.h"

namespace pelmora::test {

inline Database open_db(const std::string& path, PagerOptions options = {}) {
    auto db = Database::open(path, std::move(options));
    // A handle that failed to open holds no database: the test cannot go on with it.
    if (!db) throw std::runtime_error(path + ": " + db.error().message());
    return std::move(*db);
}

inline void must(DbResult<uint64_t> r) { ASSERT_TRUE(r) << r.error().message(); }

// Stores rows under the given ids in their own transaction, advancing next_row_id.
inline void put_rows(Database& db, const std::string& table, const std::vector<std::pair<int64_t, std::vector<Value>>>& rows) {
    db.with_locked_state([&](EngineState& s, Pager& p) {
        ASSERT_TRUE(p.begin_transaction());
        TableDef* t = s.catalog.get_table_mut(table);
        ASSERT_NE(t, nullptr);
        for (const auto& [id, values] : rows) {
            auto bytes = encode_record(values);
            ASSERT_TRUE(bytes);
            ASSERT_TRUE(btree_insert(p, t->root_page, static_cast<uint64_t>(id), *bytes));
            if (static_cast<uint64_t>(id) >= t->next_row_id) t->next_row_id = static_cast<uint64_t>(id) + 1;
        }
        ASSERT_TRUE(p.commit());
    });
}

inline std::vector<std::string> dump(Database& db, const std::string& table) {
    auto lines = pelmora_sql::dump_table(db, table);
    EXPECT_TRUE(lines) << lines.error().message();
    return lines ? *lines : std::vector<std::string>{};
}

// Every index's postings as (hash -> sorted (value debug, sorted ids)).
using IndexImage = std::map<uint64_t, std::vector<std::pair<std::string, std::vector<uint64_t>>>>;
inline IndexImage index_image(Pager& p, uint32_t root) {
    IndexImage out;
    auto cells = btree_collect_all(p, root);
    if (!cells) {
        ADD_FAILURE() << "index tree " << root << ": " << cells.error().message();
        return out;
    }
    for (const auto& cell : *cells) {
        auto b = decode_index_bucket(cell.payload);
        if (!b) {
            ADD_FAILURE() << "index tree " << root << ", bucket " << cell.row_id << ": " << b.error().message();
            continue;
        }
        auto& entries = out[cell.row_id];
        for (auto& e : b->entries) {
            std::sort(e.row_ids.begin(), e.row_ids.end());
            entries.emplace_back(e.value.to_string() + "#" + std::to_string(static_cast<int>(e.value.kind())), e.row_ids);
        }
        std::sort(entries.begin(), entries.end());
    }
    return out;
}

// Each index of the table equals one built afresh by CREATE INDEX over the same rows.
inline void indexes_match_rebuild(Database& db, const std::string& table) {
    std::vector<IndexDef> defs;
    db.with_locked_state([&](EngineState& s, Pager&) {
        for (const IndexDef* d : s.catalog.indexes_on_table(table)) defs.push_back(*d);
    });
    for (const IndexDef& d : defs) {
        std::string terms;
        for (const auto& t : d.key_terms()) terms += (terms.empty() ? "" : ", ") + t;
        std::string sql = fmt::format("CREATE {}INDEX fresh_copy ON {} ({}){}", d.unique ? "UNIQUE " : "", table,
                                      terms, d.predicate_sql ? " WHERE " + *d.predicate_sql : "");
        must(db.execute(sql));
        db.with_locked_state([&](EngineState& s, Pager& p) {
            const IndexDef* fresh = s.catalog.get_index("fresh_copy");
            ASSERT_NE(fresh, nullptr);
            EXPECT_EQ(index_image(p, d.root_page), index_image(p, fresh->root_page)) << d.name;
        });
        must(db.execute("DROP INDEX fresh_copy"));
    }
}

}  // namespace pelmora::test
