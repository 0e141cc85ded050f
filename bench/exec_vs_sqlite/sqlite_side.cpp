/*
 * Gives the benchmark cases their SQLite call with error printing, and opens a matched pair of
 * databases for the insert cases. Both databases are left with the table created and a transaction
 * open, which the caller must commit.
 */
#include "sqlite_side.h"

#include <cstdio>

namespace exec_bench {

bool lite_exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return true;
    std::fprintf(stderr, "sqlite: %s: %s\n", sql.c_str(), err ? err : "?");
    // The message was allocated by SQLite and must go back through its own free, which accepts
    // null.
    sqlite3_free(err);
    return false;
}

bool open_insert_sides(const std::string& dir, const std::string& stem, const char* create, InsertSides& sides) {
    auto db = pelmora::Database::open(dir + "/" + stem + ".pelmo");
    if (!db) {
        std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
        return false;
    }
    sides.db.emplace(std::move(*db));
    if (sqlite3_open((dir + "/" + stem + ".sqlite").c_str(), &sides.lite) != SQLITE_OK) return false;
    if (!lite_exec(sides.lite, "PRAGMA journal_mode=WAL") || !lite_exec(sides.lite, "PRAGMA synchronous=FULL") ||
        !lite_exec(sides.lite, "PRAGMA cache_size=1024") || !lite_exec(sides.lite, create) ||
        !lite_exec(sides.lite, "BEGIN"))
        return false;
    for (const char* sql : {create, "BEGIN"}) {
        if (auto r = sides.db->execute(sql); !r) {
            std::fprintf(stderr, "%s: %s\n", sql, r.error().message().c_str());
            return false;
        }
    }
    return true;
}

}  // namespace exec_bench
