// Table-driven SQL front-end cases read from tests/pelmora/sql/cases/*.test.
//
// Each block is a kind line (parse, expr, cond, lex, canon), the SQL (one or more lines),
// a line "----", then the expected text on one line: a tree's debug text, an expression
// text, a token list, or "error: <message>". Blocks are separated by blank lines; lines
// starting with "#" are comments. PELMORA_SQL_REGEN=1 rewrites the files with the actual
// results (review the diff before committing).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pelmora/sql/lexer.h"
#include "pelmora/sql/parser.h"

namespace pelmora {
namespace {

struct Case {
    std::string kind, sql, expected;
    int line = 0;
};

std::vector<Case> read_cases(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<Case> out;
    std::string line;
    int n = 0;
    Case cur;
    enum { Idle, Sql, Want } state = Idle;
    while (std::getline(in, line)) {
        ++n;
        if (state == Idle) {
            if (line.empty() || line[0] == '#') continue;
            cur = Case{line, "", "", n};
            state = Sql;
        } else if (state == Sql) {
            if (line == "----") state = Want;
            else cur.sql += (cur.sql.empty() ? "" : "\n") + line;
        } else {
            cur.expected = line;
            out.push_back(cur);
            state = Idle;
        }
    }
    return out;
}

std::string err(const DbError& e) { return "error: " + e.message(); }

std::string run(const Case& c) {
    auto toks = tokenize_sql(c.sql);
    if (!toks) return err(toks.error());
    if (c.kind == "lex") return tokens_debug(*toks);
    if (c.kind == "canon") return render_tokens_canonical(*toks);
    if (c.kind == "parse") {
        auto st = parse_statement(*toks);
        return st ? st->debug() : err(st.error());
    }
    size_t pos = 0;
    if (c.kind == "expr") {
        auto e = parse_select_item(*toks, pos);
        if (!e) return err(e.error());
        if (pos != toks->size()) return "stopped at " + (*toks)[pos].debug() + ": " + *e;
        return *e;
    }
    if (c.kind == "cond") {
        auto w = parse_condition(*toks, pos);
        if (!w) return err(w.error());
        if (pos != toks->size()) return "stopped at " + (*toks)[pos].debug() + ": " + w->debug();
        return w->debug();
    }
    return "unknown case kind " + c.kind;
}

std::vector<std::filesystem::path> case_files() {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(HALVOREN_SOURCE_DIR "/tests/pelmora/sql/cases"))
        if (e.path().extension() == ".test") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

void regenerate(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream out;
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    auto cases = read_cases(file);
    size_t ci = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        out << lines[i] << "\n";
        if (lines[i] == "----" && ci < cases.size()) {
            out << run(cases[ci++]) << "\n";
            ++i;  // replace the old expectation
        }
    }
    std::ofstream(file) << out.str();
}

TEST(SqlCases, AllFiles) {
    bool regen = std::getenv("PELMORA_SQL_REGEN") != nullptr;
    size_t total = 0;
    for (const auto& file : case_files()) {
        if (regen) regenerate(file);
        for (const Case& c : read_cases(file)) {
            ++total;
            EXPECT_EQ(run(c), c.expected) << file.filename().string() << ":" << c.line << "\n" << c.sql;
        }
    }
    EXPECT_GT(total, 150u);
}

bool dangling(Tok k) {
    switch (k) {
        case Tok::Comma: case Tok::OpenParen: case Tok::OpenBracket: case Tok::Dot: case Tok::Equals:
        case Tok::NotEquals: case Tok::LessThan: case Tok::GreaterThan: case Tok::LessOrEqual:
        case Tok::GreaterOrEqual: case Tok::Plus: case Tok::Dash: case Tok::Slash: case Tok::Percent:
        case Tok::Concat: case Tok::Arrow: case Tok::Colon: case Tok::And: case Tok::Or: case Tok::Where:
        case Tok::From: case Tok::By: case Tok::Values: case Tok::Into: case Tok::Set: case Tok::On:
        case Tok::Join: case Tok::As: case Tok::In: case Tok::Between: case Tok::Is: case Tok::Not:
        case Tok::Case: case Tok::When: case Tok::Then: case Tok::Else: case Tok::Limit: case Tok::Offset:
        case Tok::Insert: case Tok::Select: case Tok::Update: case Tok::Delete: case Tok::Create: case Tok::Drop:
        case Tok::Alter: case Tok::Table: case Tok::Index: case Tok::If: case Tok::Exists: case Tok::Group:
        case Tok::Having: case Tok::Inner: case Tok::Left: case Tok::Right: case Tok::Full: case Tok::Outer:
        case Tok::Distinct: case Tok::Returning: case Tok::Near: case Tok::Top: case Tok::Cast: case Tok::With:
        case Tok::Add: case Tok::Rename: case Tok::To: case Tok::Primary: case Tok::Do: case Tok::Conflict:
        case Tok::Explain: case Tok::Pragma: case Tok::Return:
            return true;
        default: return false;
    }
}

// Every statement the corpus accepts survives canonical rendering: the rendered text lexes
// to the same tokens and parses to an equal tree; and every proper prefix of its tokens is
// either rejected or a complete statement of its own (never a half-read one).
TEST(SqlCases, AcceptedStatementsRoundTripAndPrefixes) {
    size_t accepted = 0;
    for (const auto& file : case_files()) {
        for (const Case& c : read_cases(file)) {
            if (c.kind != "parse") continue;
            auto toks = tokenize_sql(c.sql);
            if (!toks) continue;
            auto st = parse_statement(*toks);
            if (!st) continue;
            ++accepted;
            std::string canon = render_tokens_canonical(*toks);
            auto relexed = tokenize_sql(canon);
            ASSERT_TRUE(relexed.has_value()) << canon;
            EXPECT_EQ(tokens_debug(*relexed), tokens_debug(*toks)) << c.sql;
            auto again = parse_statement(*relexed);
            ASSERT_TRUE(again.has_value()) << canon;
            EXPECT_TRUE(*again == *st) << c.sql;
            Statement copy = *st;
            EXPECT_TRUE(copy == *st);
            for (size_t n = 1; n < toks->size(); ++n) {
                std::span<const Token> prefix(toks->data(), n);
                if (!parse_statement(prefix)) continue;
                // An accepted prefix must be complete: it cannot end on a token that always
                // asks for more (a comma, an open parenthesis, an operator, a clause word).
                EXPECT_FALSE(dangling(prefix.back().kind()))
                    << c.sql << "\naccepted prefix: " << render_tokens_canonical(prefix);
            }
        }
    }
    EXPECT_GT(accepted, 150u);
}

}  // namespace
}  // namespace pelmora
