// SQLite as the oracle of the differential tests: the same SQL run in an in-memory SQLite
// database and through a Database, each result rendered one line per row ("|" between
// values, NULL, integers, reals to 9 significant digits, texts in single quotes).
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pelmora/database/database.h"

namespace pelmora::test {

// Marked renders reals with an "r" in front, for tests where 1 and 1.0 must stay apart.
enum class Reals { Plain, Marked };

inline std::string render_number(double d, Reals reals = Reals::Plain) {
    return fmt::format("{}{:.9g}", reals == Reals::Marked ? "r" : "", d);
}

inline std::string render(const Value& v, Reals reals = Reals::Plain) {
    switch (v.kind()) {
        case Value::Kind::Null: return "NULL";
        case Value::Kind::Integer: return std::to_string(v.as_integer());
        case Value::Kind::Real: return render_number(v.as_real(), reals);
        case Value::Kind::Text: return "'" + v.as_text() + "'";
        default: return v.to_string();
    }
}

using Table = std::vector<std::string>;  // one rendered row per entry

struct Lite {
    sqlite3* db = nullptr;
    Reals reals = Reals::Plain;
    explicit Lite(Reals r = Reals::Plain) : reals(r) { EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK); }
    ~Lite() { sqlite3_close(db); }
    Lite(const Lite&) = delete;
    Lite& operator=(const Lite&) = delete;
    void exec(const std::string& sql) {
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
    }
    Table query(const std::string& sql) {
        auto rows = try_query(sql);
        EXPECT_TRUE(rows) << sql << ": " << sqlite3_errmsg(db);
        return rows ? std::move(*rows) : Table{};
    }
    // None when SQLite refuses the statement or fails while running it.
    std::optional<Table> try_query(const std::string& sql) {
        Table out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            sqlite3_finalize(st);
            return std::nullopt;
        }
        int rc = SQLITE_ROW;
        while (st && (rc = sqlite3_step(st)) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                if (i) row += "|";
                switch (sqlite3_column_type(st, i)) {
                    case SQLITE_NULL: row += "NULL"; break;
                    case SQLITE_INTEGER: row += std::to_string(sqlite3_column_int64(st, i)); break;
                    case SQLITE_FLOAT: row += render_number(sqlite3_column_double(st, i), reals); break;
                    default: row += "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))) + "'";
                }
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(st);
        if (st && rc != SQLITE_DONE) return std::nullopt;
        return out;
    }
};

// Our rows rendered as the oracle renders its own, or our error.
inline DbResult<Table> try_ours(Database& db, const std::string& sql, Reals reals = Reals::Plain) {
    auto rows = db.query(sql);
    if (!rows) return std::unexpected(rows.error());
    Table out;
    for (const Row& r : *rows) {
        std::string s;
        for (size_t i = 0; i < r.values.size(); ++i) s += (i ? "|" : "") + render(r.values[i], reals);
        out.push_back(std::move(s));
    }
    return out;
}

inline Table ours(Database& db, const std::string& sql, Reals reals = Reals::Plain) {
    auto rows = try_ours(db, sql, reals);
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().message());
    return rows ? std::move(*rows) : Table{};
}

}  // namespace pelmora::test
