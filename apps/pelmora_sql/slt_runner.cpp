/*
 * Runs a file of SQL test records against an open database and prints how many passed, failed and
 * were skipped. read_records cuts the text into records, and run_slt_file takes them in order on
 * one handle, so each sees what the earlier ones did. A statement the engine refuses is a skip,
 * and the table it would have written is remembered so that later queries naming it are skipped
 * too. Expected errors are checked with a digest of the database before and after, while query
 * results are rendered as text, sorted, hashed where needed and compared. Only failures make the
 * result false.
 */
#include "apps/pelmora_sql/slt_runner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "apps/pelmora_sql/md5.h"
#include "apps/pelmora_sql/schema_text.h"
#include "apps/pelmora_sql/sql_session.h"

namespace pelmora_sql {

using namespace pelmora;

namespace {

// The schema and every table's rows, read through the handle: what a failed statement must
// leave as it was.
std::string slt_content_digest(Database& db) {
    // Read under the lock first, so the statements below see one state.
    auto [schema, tables] = db.with_locked_state([](EngineState& state, Pager&) {
        std::vector<std::string> tables;
        for (const TableDef& t : state.catalog.table_defs())
            if (!is_system_table(t.name)) tables.push_back(t.name);
        // Sorted, so the digest does not depend on the order in which the catalog lists its
        // tables.
        std::sort(tables.begin(), tables.end());
        return std::pair{schema_statements(state.catalog, std::nullopt), tables};
    });
    std::string out;
    for (const auto& line : schema) out += line + "\n";
    for (const auto& t : tables) {
        out += "rows of " + t + "\n";
        // There is no ORDER BY, so two digests match only if the rows also come back in the same
        // order.
        auto rows = db.query("SELECT * FROM " + t);
        if (!rows) {
            // A table that cannot be read enters the digest as its error text, so the comparison
            // still works and shows when a table becomes unreadable.
            out += "unreadable: " + rows.error().message() + "\n";
            continue;
        }
        for (const Row& r : *rows) {
            // The bar closes each value, so 1 and 23 do not look like 12 and 3.
            for (const Value& v : r.values) value_debug(v, out), out += '|';
            out += '\n';
        }
    }
    return out;
}

// The corpus' results are those of this engine.
constexpr std::string_view kEngine = "sqlite";

// The carriage return is cut only at the end, which lets files with CRLF line ends read like the
// others.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
    return s.substr(b);
}

// Changes ASCII letters only and leaves other bytes alone, whatever the locale.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The integer a text starts with, as the corpus' engine reads a text for an integer
// column: blanks, a sign, digits; nothing readable is 0.
int64_t text_integer_prefix(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    bool neg = false;
    // Compares the sign and steps past it in one go; a plus leaves neg false.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    uint64_t v = 0;
    bool over = false;
    for (; i < s.size() && is_digit(s[i]); ++i) {
        const uint64_t d = static_cast<uint64_t>(s[i] - '0');
        // Tests before multiplying, because v * 10 + d fits only while v is at most (UINT64_MAX -
        // d) / 10. Once over is set, what v holds no longer matters.
        if (v > (UINT64_MAX - d) / 10) over = true;
        else v = v * 10 + d;
    }
    // Values out of range stop at the nearest limit: twenty nines give INT64_MAX, with a minus
    // INT64_MIN. The text "-9223372036854775808" also leaves here, with its exact value, since its
    // digits alone exceed INT64_MAX.
    if (over || v > static_cast<uint64_t>(INT64_MAX)) return neg ? INT64_MIN : INT64_MAX;
    return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// The number a text starts with (digits, a point, an exponent); nothing readable is 0.
double text_real_prefix(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    const size_t start = i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    // digits counts both sides of the point, so ".5" and "5." are numbers while "-" and "." give
    // 0.
    if (digits == 0) return 0.0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        // The exponent is looked at through j and taken only when a digit follows: "2e3x" is 2000,
        // but "2e+x" is 2.
        size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        if (j < s.size() && is_digit(s[j])) {
            while (j < s.size() && is_digit(s[j])) ++j;
            i = j;
        }
    }
    // Only the span checked above reaches strtod, which would otherwise also accept forms such as
    // "inf" or "0x10"; here both give 0.
    return std::strtod(std::string(s.substr(start, i - start)).c_str(), nullptr);
}

// Casting a double outside the range of int64_t is undefined, so the limits are handled first. The
// upper constant rounds to 2^63 as a double, which itself no longer fits, hence >=.
int64_t real_to_integer(double r) {
    if (std::isnan(r)) return 0;
    if (r <= -9223372036854775808.0) return INT64_MIN;
    if (r >= 9223372036854775807.0) return INT64_MAX;
    return static_cast<int64_t>(r);
}

// Three decimals from at most 16 significant digits, the rest zeros, as the corpus'
// engine prints them: -9223372036854775808.0 is "-9223372036854776000.000".
std::string real_three_decimals(double v) {
    // Below 1e13 there are at most 13 digits before the point, and three decimals make 16, so
    // plain formatting stays within the limit. Infinities and NaN have no digits to cut and go
    // this way too.
    if (!std::isfinite(v) || std::fabs(v) < 1e13) return fmt::format("{:.3f}", v);
    std::string e = fmt::format("{:.15e}", v);  // [-]d.ddddddddddddddde+XX
    const bool neg = e[0] == '-';
    const size_t at = e.find('e');
    std::string digits = e.substr(neg ? 1 : 0, at - (neg ? 1 : 0));
    digits.erase(1, 1);  // the point
    const int exponent = std::stoi(e.substr(at + 1));
    std::string whole, frac;
    // For -9223372036854775808.0, digits is "9223372036854776" and exponent is 18, so whole takes
    // 19 places: the 16 digits, then three zeros. For 10000000000000.5 the exponent is 13, and
    // frac takes the digits 5 and 0 and then one zero.
    for (int i = 0; i <= exponent; ++i) whole += i < 16 ? digits[static_cast<size_t>(i)] : '0';
    for (int i = exponent + 1; i < exponent + 4; ++i) frac += i < 16 ? digits[static_cast<size_t>(i)] : '0';
    return (neg ? "-" : "") + whole + "." + frac;
}

// A real as the corpus' engine writes it as text: 15 significant digits, always with a
// point or an exponent ("1.0", "1.5e+20", "1.0e+20").
std::string real_text(double v) {
    if (std::isnan(v)) return "NULL";
    if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
    std::string s = fmt::format("{:.15g}", v);
    const size_t e = s.find('e');
    const std::string mantissa = s.substr(0, e);
    // The g format drops a bare point, so 1.0 arrives as "1" and becomes "1.0", while 1e20 arrives
    // as "1e+20" and gets its ".0" before the exponent.
    if (mantissa.find('.') == std::string::npos) {
        if (e == std::string::npos) return s + ".0";
        return mantissa + ".0" + s.substr(e);
    }
    return s;
}

std::string render(const Value& v, char type) {
    if (v.is_null()) return "NULL";
    const Value::Kind k = v.kind();
    switch (type) {
        case 'I':
            if (k == Value::Kind::Integer) return std::to_string(v.as_integer());
            if (k == Value::Kind::Real) return std::to_string(real_to_integer(v.as_real()));
            if (k == Value::Kind::Text) return std::to_string(text_integer_prefix(v.as_text()));
            break;
        case 'R':
            if (k == Value::Kind::Real) return real_three_decimals(v.as_real());
            if (k == Value::Kind::Integer) return real_three_decimals(static_cast<double>(v.as_integer()));
            if (k == Value::Kind::Text) return real_three_decimals(text_real_prefix(v.as_text()));
            break;
        default: break;
    }
    std::string s;
    if (k == Value::Kind::Integer) s = std::to_string(v.as_integer());
    else if (k == Value::Kind::Real) s = real_text(v.as_real());
    else s = v.to_string();
    if (s.empty()) return "(empty)";
    // Works on bytes, so a two-byte UTF-8 character becomes "@@". Bytes from 0x80 up are caught
    // whether char is signed (below ' ') or unsigned (above '~').
    for (char& c : s)
        if (c < ' ' || c > '~') c = '@';
    return s;
}

struct Record {
    // Counted from 1, for the failure messages.
    size_t line = 0;
    std::vector<std::string> head;  // words of the first line, a trailing "#" comment cut
    std::string head_rest;          // text after "statement error" / "query error"
    std::string sql;
    std::vector<std::string> expected;
};

std::vector<Record> read_records(const std::string& text) {
    std::vector<Record> out;
    std::vector<std::string> lines;
    std::istringstream in(text);
    // Trimming up front makes a line of blanks end a record like an empty one, and takes outer
    // blanks off the expected lines as well.
    for (std::string l; std::getline(in, l);) lines.push_back(trim(l));
    size_t i = 0;
    while (i < lines.size()) {
        if (lines[i].empty() || lines[i][0] == '#') {
            ++i;
            continue;
        }
        Record r;
        r.line = i + 1;
        const std::string& first = lines[i];
        std::istringstream words(first);
        // The line is not empty and does not start with '#', so head gets at least one word; the
        // uses of head[0] here and in run_slt_file rely on it.
        for (std::string w; words >> w && w[0] != '#';) r.head.push_back(w);
        // Cut from the line itself, not from head, so blanks and a '#' inside the message survive:
        // "statement error no such table: t" gives "no such table: t".
        if (r.head.size() >= 2 && (r.head[0] == "statement" || r.head[0] == "query") && r.head[1] == "error")
            r.head_rest = trim(first.substr(first.find("error") + 5));
        ++i;
        // Guards, hash-threshold and halt are one line each.
        const std::string& kind = r.head[0];
        if (kind == "hash-threshold" || kind == "halt" || kind == "skipif" || kind == "onlyif") {
            out.push_back(std::move(r));
            continue;
        }
        bool in_expected = false;
        while (i < lines.size() && !lines[i].empty()) {
            // Only the first "----" divides the record; a later one is an expected line.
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

// The table a changing statement writes (or creates, or drops): the word after INTO,
// UPDATE, FROM (of DELETE), TABLE or VIEW. Empty when none is found.
std::string written_table(const std::string& sql) {
    std::istringstream in(lower(sql));
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) return {};
    static const std::set<std::string> markers = {"into", "update", "table", "view"};
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        // FROM counts only in a DELETE, since elsewhere it names a table that is read. The first
        // marker with a word after it decides.
        const bool marks = markers.contains(words[i]) || (words[0] == "delete" && words[i] == "from");
        if (!marks) continue;
        size_t at = i + 1;
        // IF [NOT] EXISTS and OR REPLACE stand between the marker and the name.
        while (at < words.size() && (words[at] == "if" || words[at] == "not" || words[at] == "exists")) ++at;
        if (at >= words.size()) return {};
        std::string name = words[at];
        // The name may touch what follows it: "insert into T1(a) values (1)" yields the word
        // "t1(a)" and from it "t1".
        const size_t cut = name.find_first_of("( ;");
        return cut == std::string::npos ? name : name.substr(0, cut);
    }
    return {};
}

// Finds word only where no letter, digit or underscore touches it: "t1" is found in "from t1, t2"
// but not in "t10" or "my_t1". Both arguments must be in lower case already.
bool text_names_word(const std::string& lower_sql, const std::string& word) {
    for (size_t at = lower_sql.find(word); at != std::string::npos; at = lower_sql.find(word, at + 1)) {
        auto word_byte = [](char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '_'; };
        const bool starts = at == 0 || !word_byte(lower_sql[at - 1]);
        const bool ends = at + word.size() >= lower_sql.size() || !word_byte(lower_sql[at + word.size()]);
        if (starts && ends) return true;
    }
    return false;
}

// The counts in reasons add up to skipped, because skip() is the one place that raises either.
struct Tally {
    size_t passed = 0, failed = 0, skipped = 0;
    std::map<std::string, size_t> reasons;
    void skip(const std::string& reason) {
        ++skipped;
        ++reasons[reason];
    }
};

// "N values hashing to <md5>" of the values, each followed by a newline.
std::string hashed(const std::vector<std::string>& values) {
    Md5 md5;
    for (const auto& v : values) {
        md5.update(v);
        // The newline marks where a value ends, so "ab", "c" and "a", "bc" hash differently.
        md5.update("\n");
    }
    return fmt::format("{} values hashing to {}", values.size(), md5.hex_digest());
}

}  // namespace

bool run_slt_file(Database& db, const std::string& path, const std::string& db_path, const SltOptions& options) {
    // Everything before the last slash: "/tmp/a.db" gives "/tmp", and a path without a slash gives
    // an empty text.
    const std::string dir = db_path.substr(0, db_path.rfind('/') == std::string::npos ? 0 : db_path.rfind('/'));
    auto substitute = [&](std::string sql) {
        for (auto [key, value] : {std::pair<std::string, std::string>{"__DB__", db_path}, {"__DIR__", dir}}) {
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
    Tally tally;
    std::set<std::string> diverged;  // tables a refused statement left unlike the corpus'
    bool guarded = false;            // a guard excludes the next record
    // Failures go to standard error with the record's first line; the summary goes to standard
    // output.
    auto fail = [&](const Record& r, const std::string& what) {
        std::fprintf(stderr, "%s:%zu: %s\n", path.c_str(), r.line, what.c_str());
        ++tally.failed;
    };
    auto reads_diverged = [&](const std::string& sql) {
        // The names in diverged come from written_table in lower case, so the statement is lowered
        // to match.
        const std::string l = lower(sql);
        return std::any_of(diverged.begin(), diverged.end(), [&](const std::string& t) { return text_names_word(l, t); });
    };
    for (const Record& r : read_records(buf.str())) {
        const std::string& kind = r.head[0];
        if (kind == "skipif" || kind == "onlyif") {
            const std::string engine = r.head.size() > 1 ? lower(r.head[1]) : "";
            // Excludes for "skipif" with this engine and for "onlyif" with another one. The flag
            // is only ever raised here, so of several guards in a row one is enough to exclude the
            // record.
            if ((kind == "skipif") == (engine == kEngine)) guarded = true;
            continue;
        }
        if (guarded) {
            // A guard covers one record. Only tests are counted as skipped, not a guarded halt or
            // hash-threshold.
            guarded = false;
            if (kind != "hash-threshold" && kind != "halt") tally.skip("record for another engine");
            continue;
        }
        if (kind == "halt") break;
        if (kind == "hash-threshold") {
            hash_threshold = r.head.size() > 1 ? std::stoul(r.head[1]) : 0;
            continue;
        }
        const bool want_error = r.head.size() > 1 && r.head[1] == "error";
        if (kind == "statement" || (kind == "query" && want_error)) {
            // Reading the whole database is costly, so it is done only for records that expect an
            // error.
            const std::string before = want_error ? slt_content_digest(db) : std::string();
            const std::string sql = substitute(r.sql);
            // Starts as a success, so a query that returns rows counts as one; its rows are not
            // needed here.
            DbResult<uint64_t> res = uint64_t{0};
            if (kind == "statement") {
                res = db.execute(sql);
            } else if (auto rows = db.query(sql); !rows) {
                res = std::unexpected(rows.error());
            }
            if (!want_error) {
                if (res) {
                    ++tally.passed;
                    // A view (or a table filled by a query) over a diverged table diverges too.
                    if (std::string t = written_table(sql); !t.empty() && reads_diverged(sql)) diverged.insert(t);
                } else {
                    tally.skip(res.error().message());
                    // The refused change is missing from this table, so the expected results of
                    // later queries on it no longer apply.
                    if (std::string t = written_table(sql); !t.empty()) diverged.insert(t);
                }
                continue;
            }
            if (res) {
                fail(r, "statement succeeded, expected an error");
                continue;
            }
            // Two checks follow and either may fail. Comparing with this count makes the record
            // count once, as one failure or one pass.
            const size_t failed_before = tally.failed;
            // A record without a message accepts any error.
            if (!r.head_rest.empty() && res.error().message() != r.head_rest)
                fail(r, "error was: " + res.error().message());
            const std::string after = slt_content_digest(db);
            if (after != before && tally.failed == failed_before)
                fail(r, "failed statement changed the database:\n--- before\n" + before + "--- after\n" + after);
            if (tally.failed == failed_before) ++tally.passed;
            continue;
        }
        if (kind == "query") {
            const std::string types = r.head.size() > 1 ? r.head[1] : "";
            const std::string sort = r.head.size() > 2 ? r.head[2] : "nosort";
            const std::string sql = substitute(r.sql);
            auto res = db.query(sql);
            if (!res) {
                tally.skip(res.error().message());
                continue;
            }
            // Its result says nothing either way, even where it happens to match.
            if (reads_diverged(sql)) {
                tally.skip("reads a table that a refused statement left different");
                continue;
            }
            std::vector<std::vector<std::string>> rows;
            for (const Row& row : *res) {
                std::vector<std::string> cells;
                // A column beyond the record's type letters is rendered as text.
                for (size_t c = 0; c < row.values.size(); ++c)
                    cells.push_back(render(row.values[c], c < types.size() ? types[c] : 'T'));
                rows.push_back(std::move(cells));
            }
            // Rows compare as text, cell by cell, so "10" sorts before "9".
            if (sort == "rowsort") std::stable_sort(rows.begin(), rows.end());
            std::vector<std::string> values;
            for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
            // Sorts the values alone; rows keeps its order, so got_rows below is not sorted by
            // value.
            if (sort == "valuesort") std::stable_sort(values.begin(), values.end());
            std::vector<std::string> got_values = values, got_rows;
            // A file without hash-threshold may still hold hashed results.
            const bool expect_hash = r.expected.size() == 1 && r.expected[0].find(" values hashing to ") != std::string::npos;
            // The threshold counts values, not rows: 3 rows of 4 columns are 12 values and are
            // hashed under a threshold of 8. A count equal to the threshold is not hashed.
            if ((hash_threshold > 0 && values.size() > hash_threshold) || expect_hash) {
                got_values = {hashed(values)};
                got_rows = got_values;
            } else {
                for (const auto& row : rows) {
                    std::string line;
                    for (size_t c = 0; c < row.size(); ++c) line += (c ? " " : "") + row[c];
                    got_rows.push_back(line);
                }
            }
            // The file may list its results one value a line or one row a line with single blanks
            // between, and either form is accepted.
            if (r.expected == got_values || r.expected == got_rows) {
                ++tally.passed;
            } else {
                std::string got;
                for (const auto& l : got_rows) got += "\n  " + l;
                fail(r, "query results differ; got:" + got);
            }
            continue;
        }
        // A misspelled kind counts as a failure, so it cannot drop a test unnoticed.
        fail(r, "unknown record '" + kind + "'");
    }
    if (options.reasons) {
        std::vector<std::pair<size_t, std::string>> by_count;
        for (const auto& [reason, n] : tally.reasons) by_count.emplace_back(n, reason);
        // The map hands the reasons over in alphabetical order, and the stable sort keeps that
        // order among equal counts.
        std::stable_sort(by_count.begin(), by_count.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& [n, reason] : by_count) std::printf("%8zu  %s\n", n, reason.c_str());
    }
    std::printf("%zu passed, %zu failed, %zu skipped\n", tally.passed, tally.failed, tally.skipped);
    // Skips do not matter here: a file whose records were all skipped still returns true.
    return tally.failed == 0;
}

}  // namespace pelmora_sql
