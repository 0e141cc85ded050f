// Helpers of the tests that run COPY and table functions through a database handle.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "pelmora/database/database.h"
#include "tests/pelmora/lakehouse/lake_test_support.h"

namespace pelmora::test {

inline Database open_db(const std::string& path) {
    auto db = Database::open(path);
    // A handle that failed to open holds no database: the test cannot go on with it.
    if (!db) throw std::runtime_error(path + ": " + db.error().message());
    return std::move(*db);
}

// The rows of a query in debug forms, one line per row; none (and a failure) on an error.
inline std::vector<std::string> query_lines(Database& db, const std::string& sql) {
    auto rows = db.query(sql);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().message();
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto& r : *rows) out.push_back(row_debug(r.values));
    return out;
}

// "ok {affected rows}" or the error's message.
inline std::string error_of(Database& db, const std::string& sql) {
    auto r = db.execute(sql);
    return r ? "ok " + std::to_string(*r) : r.error().message();
}

}  // namespace pelmora::test
