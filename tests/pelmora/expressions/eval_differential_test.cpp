// The expression evaluator against sqlite3 (Debian's command-line shell, run as a black box)
// on generated texts of the classes where the two agree, plus the inputs that differ by
// design, pinned to our own output. Also: random texts never crash the evaluator.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pelmora/database/eval_line.h"
#include "tests/support/shared_models.h"
#include "tests/support/temp_dir.h"

namespace pelmora {
namespace {

// Builds random expression texts. text() picks the outer form, and the private builders fill it
// in, nesting through num(), whose depth argument bounds the recursion. The grammar is kept to
// forms on which both engines give the same answer, so widening a builder can bring in differences
// that are no error in the evaluator.
class Gen {
public:
    explicit Gen(uint64_t seed) : rng_(seed) {}

    std::string text() {
        // Twelve equally likely rolls, so repeated labels act as weights: plain arithmetic gets 3
        // in 12 and a searched CASE 2 in 12.
        switch (pick(12)) {
            case 0: case 1: case 2: return num(3);
            case 3: return concat();
            case 4: case 5: return "CASE WHEN " + cond() + " THEN " + num(1) + " ELSE " + num(1) + " END";
            case 6: return simple_case();
            case 7: return "IIF(" + cond() + ", " + num(1) + ", " + num(1) + ")";
            case 8: return "COALESCE(" + maybe_null_num() + ", " + maybe_null_num() + ", " + num(1) + ")";
            case 9: return "NULLIF(" + num(1) + ", " + num(1) + ")";
            case 10: return cast();
            default: return num(2) + " " + arith_op() + " (" + num(2) + ")";
        }
    }

private:
    // Gives 0 to n - 1; n must not be zero.
    size_t pick(size_t n) { return rng_() % n; }
    std::string lit() {
        if (pick(10) == 0) return "-" + std::to_string(pick(50));
        // Three times out of four the number has one digit, so equal operands and zero divisors
        // turn up often.
        return std::to_string(pick(pick(4) == 0 ? 100 : 10));
    }
    std::string arith_op() {
        static const char* ops[] = {"+", "-", "*", "/", "%"};
        return ops[pick(5)];
    }
    // unary: whether -(...) may appear (the condition parser reads no minus before "(").
    std::string num(int depth, bool unary = true) {
        // Depth 0 forces a leaf, and one roll in three ends early, so texts vary in size. One leaf
        // in 25 is NULL.
        if (depth == 0 || pick(3) == 0) return pick(25) == 0 ? "NULL" : lit();
        switch (pick(6)) {
            case 0: return "(" + num(depth - 1, unary) + ")";
            case 1:
                if (unary) return "-(" + num(depth - 1, unary) + ")";
                // With unary off, this roll simply becomes another binary operation.
                [[fallthrough]];
            default: return num(depth - 1, unary) + " " + arith_op() + " " + num(depth - 1, unary);
        }
    }
    std::string maybe_null_num() { return pick(2) ? "NULL" : num(1); }
    std::string word() {
        std::string s;
        size_t n = 1 + pick(4);
        // No quote or wildcard is in this alphabet, so words need no escaping and LIKE patterns
        // hold just the wildcard that is inserted. Having both a and A brings case rules into
        // play.
        for (size_t i = 0; i < n; ++i) s += static_cast<char>("abcxyzAB"[pick(8)]);
        return s;
    }
    std::string concat() {
        std::string s = "'" + word() + "'";
        size_t n = 1 + pick(3);
        // The number needs its parentheses because || binds loosest here and tightest in sqlite.
        // Without them, 'a' || 1 + 2 would be a3 here, but 'a1' + 2 there.
        for (size_t i = 0; i < n; ++i) s += pick(2) ? " || '" + word() + "'" : " || (" + num(2) + ")";
        return s;
    }
    // A condition's left side must not start with "(": that opens a nested condition.
    std::string cond_left() {
        std::string n = num(2, false);
        // Adding to 0 keeps the value while moving the parenthesis off the front: (3 + 4) * 2
        // becomes 0 + (3 + 4) * 2.
        return n[0] == '(' || n[0] == '-' ? "0 + " + n : n;
    }
    std::string comparison() {
        static const char* ops[] = {"=", "!=", "<", ">", "<=", ">="};
        switch (pick(8)) {
            case 0: return cond_left() + " IS NULL";
            case 1: return cond_left() + " IS NOT NULL";
            case 2: return cond_left() + (pick(2) ? " NOT IN (" : " IN (") + lit_list() + ")";
            case 3: {
                // The upper bound is a plus 0 to 19, so the range is never reversed, though it can
                // be a single value.
                int a = static_cast<int>(pick(20)), b = a + static_cast<int>(pick(20));
                return cond_left() + " BETWEEN " + std::to_string(a) + " AND " + std::to_string(b);
            }
            case 4: {
                std::string pattern = word();
                // One wildcard goes in at a random place, both ends included.
                pattern.insert(pick(pattern.size() + 1), pick(2) ? "%" : "_");
                return "'" + word() + "'" + (pick(4) == 0 ? " NOT LIKE '" : " LIKE '") + pattern + "'";
            }
            case 5: return "'" + word() + "' " + ops[pick(6)] + " '" + word() + "'";
            // Both sides are whole numbers or NULL, which avoids the Integer against Real
            // comparison where the engines differ.
            default: return cond_left() + " " + ops[pick(6)] + " " + (pick(15) == 0 ? "NULL" : lit_nonneg());
        }
    }
    std::string lit_nonneg() { return std::to_string(pick(pick(4) == 0 ? 100 : 10)); }
    std::string lit_list() {
        std::string s = lit_nonneg();
        size_t n = pick(4);
        // NULL may follow the first entry. In a NOT IN list it makes the result unknown whenever
        // no entry matches.
        for (size_t i = 0; i < n; ++i) s += ", " + (pick(8) == 0 ? std::string("NULL") : lit_nonneg());
        return s;
    }
    std::string cond() {
        std::string c = comparison();
        size_t n = pick(3);
        // AND and OR are mixed without parentheses, so their precedence is tested as well.
        for (size_t i = 0; i < n; ++i) c += (pick(2) ? " AND " : " OR ") + comparison();
        return c;
    }
    std::string simple_case() {
        std::string s = "CASE " + num(2);
        size_t n = 1 + pick(3);
        for (size_t i = 0; i < n; ++i) s += " WHEN " + lit_nonneg() + " THEN '" + word() + "'";
        // Without an ELSE, a value that matches no WHEN must give NULL.
        if (pick(2)) s += " ELSE " + num(1);
        return s + " END";
    }
    std::string cast() {
        switch (pick(4)) {
            case 0: return "CAST(" + num(2) + " AS INTEGER)";
            case 1: return "CAST(" + num(2) + " AS TEXT)";
            // Only text that is a well-formed integer is cast to INTEGER, since the engines
            // disagree on something like '12abc'.
            case 2: return "CAST('" + lit() + "' AS INTEGER)";
            default: return "CAST(" + concat() + " AS TEXT)";
        }
    }
    // All choices draw from this one engine, so adding or removing a draw changes the texts that
    // follow.
    std::mt19937_64 rng_;
};

// Returns what the command writes to standard output and drops its exit status. A command that
// cannot be started looks like one that printed nothing, so callers check the content or the
// number of lines.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Empty lines in the middle are kept, which lets line i stay paired with text i; the final newline
// adds no extra line.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

bool have_sqlite3() { return !run("command -v sqlite3 2>/dev/null").empty(); }

// sqlite3's answers ("integer\t5") for SELECT typeof(e), e of each text.
std::vector<std::string> sqlite_answers(const halvoren::testing::TempDir& dir, const std::vector<std::string>& texts) {
    std::string script = dir.file("select.sql");
    {
        // The inner scope closes the stream, so the script is fully written before the shell reads
        // it.
        std::ofstream f(script);
        for (const auto& t : texts) f << "SELECT typeof(" << t << "), " << t << ";\n";
    }
    // NULL is printed as the word NULL, as our side does. Errors are folded into the output, so a
    // text sqlite rejects shows up as a differing line or line count.
    return lines_of(run("sqlite3 -batch -cmd '.nullvalue NULL' -cmd '.mode tabs' :memory: < '" + script + "' 2>&1"));
}

// Lowers just the kind before the tab, to match typeof: Text, tab, aB becomes text, tab, aB. The
// value keeps its case because that is part of the comparison.
std::string lower_kind(std::string line) {
    for (char& c : line) {
        if (c == '\t') break;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return line;
}

// This has to be a macro: FAIL and GTEST_SKIP return from the function they stand in, which must
// be the test itself. A missing sqlite3 is a failure where shared_required() holds and a skip
// elsewhere.
#define REQUIRE_SQLITE3()                                                                   \
    if (!have_sqlite3()) {                                                                  \
        if (::halvoren::testing::shared_required()) FAIL() << "sqlite3 is missing";         \
        GTEST_SKIP() << "sqlite3 not installed";                                            \
    }

TEST(EvalDifferentialTest, GeneratedTextsAgreeWithSqlite) {
    REQUIRE_SQLITE3();
    halvoren::testing::TempDir dir;
    Gen gen(20261215);
    std::vector<std::string> texts;
    for (int i = 0; i < 20000; ++i) texts.push_back(gen.text());
    std::string input = dir.file("texts.txt");
    {
        std::ofstream f(input);
        for (const auto& t : texts) f << t << '\n';
    }
    auto ours = lines_of(run(std::string("'") + PELMORA_EVAL_TOOL + "' '" + input + "'"));
    auto theirs = sqlite_answers(dir, texts);
    // Results are paired by index, so one lost or extra line would shift the pairs after it; the
    // counts are checked first.
    ASSERT_EQ(ours.size(), texts.size());
    ASSERT_EQ(theirs.size(), texts.size());
    size_t failures = 0;
    // Stops after 20 mismatches, so a broad difference does not flood the log.
    for (size_t i = 0; i < texts.size() && failures < 20; ++i) {
        if (lower_kind(ours[i]) != theirs[i]) {
            ++failures;
            ADD_FAILURE() << texts[i] << "\n  ours:    " << ours[i] << "\n  sqlite3: " << theirs[i];
        }
    }
}

TEST(EvalDifferentialTest, ByDesignDifferencesStayPinned) {
    REQUIRE_SQLITE3();
    // ours is compared exactly, while why is used only in the failure message. Some rows differ in
    // kind alone: 7 || 8 + 1 is the Text 79 here, from 7 joined to 9, but the integer 79 in
    // sqlite, from '78' + 1.
    struct Case {
        const char* text;
        const char* ours;
        const char* why;
    } cases[] = {
        {"CASE WHEN 1 = 1.0 THEN 'same' ELSE 'differ' END", "Text\tdiffer", "= needs the same kind"},
        {"'5' + 5", "Real\t10", "a numeric text takes part as a Real"},
        {"1 + 2 || 'x'", "Text\t3x", "|| binds loosest here, tightest in sqlite"},
        {"CAST('12abc' AS INTEGER)", "Integer\t0", "a text that is no number casts to 0"},
        {"1.5 * 2", "Real\t3", "Real display drops a zero fraction"},
        {"2e-3", "Null\tNULL", "the operator split comes before the literal reading"},
        {"CASE WHEN 'abc' >= 5 THEN 'yes' ELSE 'no' END", "Text\tno", "unrelated kinds never order"},
        {"7 || 8 + 1", "Text\t79", "|| binds loosest"},
    };
    halvoren::testing::TempDir dir;
    std::vector<std::string> texts;
    for (const auto& c : cases) texts.push_back(c.text);
    auto theirs = sqlite_answers(dir, texts);
    ASSERT_EQ(theirs.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        std::string ours;
        eval_line(cases[i].text, ours);
        EXPECT_EQ(ours, cases[i].ours) << cases[i].text;
        // Checks the other half of the claim: if both engines come to agree on a text, its row no
        // longer belongs in this table.
        EXPECT_NE(lower_kind(ours), theirs[i]) << cases[i].text << " (" << cases[i].why << ") no longer differs";
    }
}

TEST(EvalRobustnessTest, RandomTextsNeverCrash) {
    std::mt19937_64 rng(7);
    // The fragments include unbalanced quotes and brackets, int64 limits and bytes that are not
    // valid UTF-8.
    static const char* pieces[] = {"CASE", " WHEN ", " THEN ", " ELSE ", " END", "(", ")", "[", "]", "'", "\"",
                                   "||", "+", "-", "*", "/", "%", ",", "IIF(", "CAST(", " AS ", "INTEGER",
                                   "1", "0", "-9223372036854775808", "9223372036854775807", "1e308", "NULL",
                                   "x", "a.b", "JSON_EXTRACT(", "VECTOR_L2(", "PEL_SCORE(", "UPPER(", " AND ",
                                   " OR ", " = ", " < ", " IN ", " LIKE ", "%", "\\", "\xc3", "\xff", " ", "SELECT",
                                   "COUNT(", "SUM(", "DISTINCT ", "-(", "2.5", "''", "\t"};
    std::string out;
    for (int i = 0; i < 100000; ++i) {
        std::string t;
        // From 0 to 23 pieces, so the empty text is tried as well.
        size_t n = rng() % 24;
        for (size_t j = 0; j < n; ++j) t += pieces[rng() % std::size(pieces)];
        // Clearing first means leftovers from the previous round cannot satisfy the check that
        // each text yields some output, even a malformed one.
        out.clear();
        eval_line(t, out);
        ASSERT_FALSE(out.empty());
    }
}

}  // namespace
}  // namespace pelmora
