// Helpers of the database tests: a fresh database in a private folder, rows written
// straight into a table's tree (the row writers come later), and state digests.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/record_codec.h"
#include "pelmora/exec/database.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/pelmora_sql/sql_session.h"

namespace pelmora::test {

inline Database open_db(const std::string& path, PagerOptions options = {}) {
    auto db = Database::open(path, std::move(options));
    EXPECT_TRUE(db) << db.error().message();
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

}  // namespace pelmora::test
