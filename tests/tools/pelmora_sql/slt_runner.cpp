/*
 * Replays a sqllogictest script against an open database and reports mismatches on standard error.
 * The text is first split into records, which then run in order on the same database, so a record
 * sees what earlier ones stored. A mismatch clears the result flag but the run goes on, so one
 * pass can show several failures. Query cells are rendered as text, sorted if asked, perhaps
 * hashed, and only then compared with the expected lines.
 */
#include "slt_runner.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "md5.h"
#include "sql_session.h"

namespace pelmora_sql {

using namespace pelmora;

namespace {

// A carriage return is stripped from the end only, which makes files with CRLF line ends read like
// the others.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
    return s.substr(b);
}

// The column's type letter picks the form: under 'I' a real 2.9 becomes "2", under 'R' an integer
// 3 becomes "3.000". Text under either letter falls through to to_string. NULL and the empty
// string get visible words, since a blank expected line would end the record.
std::string render(const Value& v, char type) {
    if (v.is_null()) return "NULL";
    switch (type) {
        case 'I':
            if (v.kind() == Value::Kind::Integer) return std::to_string(v.as_integer());
            if (v.kind() == Value::Kind::Real) return std::to_string(static_cast<long long>(v.as_real()));
            break;
        case 'R':
            if (v.kind() == Value::Kind::Real) return fmt::format("{:.3f}", v.as_real());
            if (v.kind() == Value::Kind::Integer) return fmt::format("{:.3f}", static_cast<double>(v.as_integer()));
            break;
        default: break;
    }
    std::string s = v.to_string();
    return s.empty() ? "(empty)" : s;
}

struct Record {
    size_t line = 0;
    std::vector<std::string> head;   // words of the first line
    std::string head_rest;           // text after "statement error"
    std::string sql;
    std::vector<std::string> expected;
};

std::vector<Record> read_records(const std::string& text) {
    std::vector<Record> out;
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(trim(l));
    size_t i = 0;
    while (i < lines.size()) {
        if (lines[i].empty() || lines[i][0] == '#') {
            ++i;
            continue;
        }
        Record r;
        r.line = i + 1;
        std::istringstream words(lines[i]);
        for (std::string w; words >> w;) r.head.push_back(w);
        if (r.head.size() >= 2 && (r.head[0] == "statement" || r.head[0] == "query") && r.head[1] == "error")
            r.head_rest = trim(lines[i].substr(lines[i].find("error") + 5));
        ++i;
        // These two are one-line records. Without this branch, the lines up to the next blank one
        // would be taken as their SQL.
        if (r.head[0] == "hash-threshold" || r.head[0] == "halt") {
            out.push_back(std::move(r));
            continue;
        }
        bool in_expected = false;
        while (i < lines.size() && !lines[i].empty()) {
            // Only the first "----" separates SQL from results; a later one is an expected value.
            // A blank line ends the record, so the SQL cannot contain one, and '#' starts a
            // comment only between records.
            if (!in_expected && lines[i] == "----") {
                in_expected = true;
            } else if (in_expected) {
                r.expected.push_back(lines[i]);
            } else {
                if (!r.sql.empty()) r.sql += '\n';
                r.sql += lines[i];
            }
            ++i;
        }
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

bool run_slt_file(Database& db, const std::string& path, const std::string& db_path) {
    // "data/t.db" gives "data"; a path without a slash gives an empty string.
    const std::string dir = db_path.substr(0, db_path.rfind('/') == std::string::npos ? 0 : db_path.rfind('/'));
    auto substitute = [&](std::string sql) {
        for (auto [key, value] : {std::pair<std::string, std::string>{"__DB__", db_path}, {"__DIR__", dir}}) {
            // The search starts again from the front after each replacement, so db_path must
            // contain neither key.
            for (size_t at; (at = sql.find(key)) != std::string::npos;) sql.replace(at, key.size(), value);
        }
        return sql;
    };
    std::ifstream f(path);
    if (!f) {
        std::fprintf(stderr, "%s: cannot read\n", path.c_str());
        return false;
    }
    std::stringstream buf;
    buf << f.rdbuf();
    size_t hash_threshold = 0;
    bool ok = true;
    auto fail = [&](const Record& r, const std::string& what) {
        std::fprintf(stderr, "%s:%zu: %s\n", path.c_str(), r.line, what.c_str());
        ok = false;
    };
    for (const Record& r : read_records(buf.str())) {
        const std::string& kind = r.head[0];
        if (kind == "halt") break;
        if (kind == "hash-threshold") {
            hash_threshold = r.head.size() > 1 ? std::stoul(r.head[1]) : 0;
            continue;
        }
        const bool want_error = r.head.size() > 1 && r.head[1] == "error";
        if (kind == "statement" || (kind == "query" && want_error)) {
            // The state is captured before the statement runs, so that a failed one can be shown
            // to have left the database unchanged.
            const std::string before = want_error ? state_digest(db) : std::string();
            const std::string sql = substitute(r.sql);
            // Starts as a success. A query that should fail goes through db.query, and only its
            // error is carried over; its rows don't matter here.
            DbResult<uint64_t> res = uint64_t{0};
            if (kind == "statement") {
                res = db.execute(sql);
            } else if (auto rows = db.query(sql); !rows) {
                res = std::unexpected(rows.error());
            }
            if (!want_error) {
                if (!res) fail(r, "statement failed: " + res.error().message());
                continue;
            }
            if (res) {
                fail(r, "statement succeeded, expected an error");
                continue;
            }
            // The whole message must match, not a part of it; a bare "statement error" accepts any
            // message.
            if (!r.head_rest.empty() && res.error().message() != r.head_rest)
                fail(r, "error was: " + res.error().message());
            const std::string after = state_digest(db);
            if (after != before) fail(r, "failed statement changed the database:\n--- before\n" + before + "--- after\n" + after);
            continue;
        }
        if (kind == "query") {
            const std::string types = r.head.size() > 1 ? r.head[1] : "";
            const std::string sort = r.head.size() > 2 ? r.head[2] : "nosort";
            auto res = db.query(substitute(r.sql));
            if (!res) {
                fail(r, "query failed: " + res.error().message());
                continue;
            }
            std::vector<std::vector<std::string>> rows;
            for (const Row& row : *res) {
                std::vector<std::string> cells;
                // Columns beyond the type string get 'T', which render prints through to_string.
                // The number of columns is not checked against the types.
                for (size_t c = 0; c < row.values.size(); ++c)
                    cells.push_back(render(row.values[c], c < types.size() ? types[c] : 'T'));
                rows.push_back(std::move(cells));
            }
            // Both sorts compare text, so "10" comes before "9". Rows (2, a) and (1, b) become 1 b
            // 2 a under rowsort, which keeps each row together, and 1 2 a b under valuesort.
            if (sort == "rowsort") std::stable_sort(rows.begin(), rows.end());
            std::vector<std::string> values;
            for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
            if (sort == "valuesort") std::stable_sort(values.begin(), values.end());
            std::vector<std::string> got_values = values, got_rows;
            // A threshold of 0 turns hashing off; with 8, nine values are hashed and eight are
            // not. Each value, the last included, is followed by a newline in the digest, so the
            // values "ab", "c" and "a", "bc" differ.
            if (hash_threshold > 0 && values.size() > hash_threshold) {
                Md5 md5;
                for (const auto& v : values) {
                    md5.update(v);
                    md5.update("\n");
                }
                got_values = {fmt::format("{} values hashing to {}", values.size(), md5.hex_digest())};
                got_rows = got_values;
            } else {
                for (const auto& row : rows) {
                    std::string line;
                    for (size_t c = 0; c < row.size(); ++c) line += (c ? " " : "") + row[c];
                    got_rows.push_back(line);
                }
            }
            // Expected results may be written one value per line or one row per line: the row (1,
            // x) matches the lines "1" and "x" as well as the single line "1 x".
            if (r.expected != got_values && r.expected != got_rows) {
                std::string got;
                for (const auto& l : got_rows) got += "\n  " + l;
                fail(r, "query results differ; got:" + got);
            }
            continue;
        }
        // An unknown keyword counts as a failure, so a misspelt record cannot pass unnoticed.
        fail(r, "unknown record '" + kind + "'");
    }
    return ok;
}

}  // namespace pelmora_sql
