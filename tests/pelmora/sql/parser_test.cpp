// Tree operations, binding, depth limits and property tests of the SQL front end.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "pelmora/sql/lexer.h"
#include "pelmora/sql/parser.h"
#include "pelmora/sql/qualify.h"

namespace pelmora {
namespace {

// Records a failure and goes on with a default Statement. ASSERT is not usable here, as it returns
// without a value and this function must return one.
Statement parse_ok(std::string_view sql) {
    auto st = parse_sql(sql);
    EXPECT_TRUE(st.has_value()) << sql << ": " << (st ? "" : st.error().message());
    return st ? std::move(*st) : Statement();
}

// Gives "accepted" for a good parse, so tests can compare either outcome as a string.
std::string parse_err(std::string_view sql) {
    auto st = parse_sql(sql);
    return st ? "accepted" : st.error().message();
}

TEST(Tree, CopiesAreDeepAndEqual) {
    Statement a = parse_ok("WITH c AS (SELECT x FROM t WHERE y IN (SELECT z FROM u)) SELECT * FROM c");
    Statement b = a;
    EXPECT_TRUE(a == b);
    // Assigning over a must leave b as it was; if the two shared nodes, b would change as well.
    a = parse_ok("SELECT 1");
    EXPECT_FALSE(a == b);
    // Position 0 means the debug text begins with this, so the check need not spell out the whole
    // tree.
    EXPECT_EQ(b.debug().find("WithCte { ctes: [CteClause { name: \"c\""), 0u);
    // BETWEEN yields the same tree as the bracketed pair of comparisons, so code that walks the
    // tree sees one form for both.
    EXPECT_TRUE(parse_ok("SELECT a FROM t WHERE x BETWEEN 1 AND 5") ==
                parse_ok("SELECT a FROM t WHERE (x >= 1 AND x <= 5)"));
}

TEST(Tree, FloatFieldsCompareByIeee) {
    // The copy has the same bits in weight and is still unequal, because a NaN differs from
    // itself. Do not rely on a == copy for statements that may hold one.
    stmt::GraphInsertEdge e1{1, 2, "L", NAN, ""}, e2 = e1;
    EXPECT_FALSE(Statement(e1) == Statement(e2));
    e1.weight = 0.0f;
    e2.weight = -0.0f;
    EXPECT_TRUE(Statement(e1) == Statement(e2));
    ColumnDef c1, c2;
    // This default keeps its real as raw bits, so here 0.0 and -0.0 differ by the sign bit, unlike
    // the weight above.
    c1.default_value = DefaultValue{DefaultValue::Kind::RealBits, 0, std::bit_cast<uint64_t>(0.0), {}, {}};
    c2.default_value = DefaultValue{DefaultValue::Kind::RealBits, 0, std::bit_cast<uint64_t>(-0.0), {}, {}};
    EXPECT_FALSE(tree_eq(c1, c2));
    EXPECT_EQ(tree_debug_text(DataType::vector(3)), "Vector(3)");
    EXPECT_EQ(Statement(stmt::Vacuum{}).debug(), "Vacuum { into: None }");
    EXPECT_EQ(Statement(stmt::BeginTransaction{}).debug(), "BeginTransaction");
    EXPECT_EQ(Statement(stmt::Raise{"FAIL", "say \"hi\""}).debug(), "Raise { action: \"FAIL\", message: \"say \\\"hi\\\"\" }");
}

TEST(Binding, ReplacesPlaceholdersWithOneLiteralEach) {
    auto toks = *tokenize_sql("SELECT * FROM items WHERE id = ? AND name = ?");
    // The text holds a quote, a semicolon and a comment mark. Binding swaps tokens and does not
    // splice text, so the value stays one StringLit and the token count is unchanged.
    std::vector<Value> vals{Value::integer(7), Value::text("x'; DROP TABLE items; --")};
    auto bound = bind_parameters(toks, vals);
    ASSERT_TRUE(bound.has_value());
    EXPECT_EQ(bound->size(), toks.size());
    // Counting from 0, the two placeholders are tokens 7 and 11: SELECT, *, FROM, items, WHERE, id
    // and = come before the first.
    EXPECT_EQ((*bound)[7].debug(), "IntLit(7)");
    EXPECT_EQ((*bound)[11].debug(), "StringLit(\"x'; DROP TABLE items; --\")");
    auto st = parse_statement(*bound);
    ASSERT_TRUE(st.has_value());

    std::vector<Value> one{Value::integer(1)};
    // The message names the first placeholder left without a value, here the second, and not the
    // total of three.
    auto three = *tokenize_sql("SELECT ? , ?, ?");
    EXPECT_EQ(bind_parameters(three, one).error().message(),
              "SQL syntax error: Parameter index out of bounds: expected at least 2 parameters, provided 1");
    std::vector<Value> many{Value::integer(1), Value::integer(2), Value::integer(3)};
    auto single = *tokenize_sql("SELECT ?");
    EXPECT_EQ(bind_parameters(single, many).error().message(),
              "SQL syntax error: Too many parameters supplied: expected 1 parameters, provided 3");
    // A question mark inside a string literal is no placeholder, so binding with no values returns
    // the tokens unchanged.
    auto none = *tokenize_sql("SELECT 'a?' FROM t");
    EXPECT_EQ(tokens_debug(*bind_parameters(none, {})), tokens_debug(none));
    std::vector<Value> nul{Value::null()};
    EXPECT_EQ((*bind_parameters(single, nul))[1].debug(), "Null");
    std::vector<Value> blob{Value::blob({1, 2})};
    auto ins = *tokenize_sql("INSERT INTO t VALUES (?)");
    auto b = parse_statement(*bind_parameters(ins, blob));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(value_debug(b->as<stmt::Insert>().values[0]), "Blob([1, 2])");
}

// "?N" stands for the Nth parameter; a number that is not the placeholder's position is
// refused rather than bound in order.
TEST(Binding, NumberedPlaceholdersMustMatchTheirPosition) {
    std::vector<Value> two{Value::integer(1), Value::text("b")};
    // The number after the question mark goes away with it: the bound list equals the tokens of
    // the statement written with plain literals.
    auto ok = bind_parameters(*tokenize_sql("INSERT INTO t VALUES (?1, ?2)"), two);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(tokens_debug(*ok), tokens_debug(*tokenize_sql("INSERT INTO t VALUES (1, 'b')")));
    // Plain and numbered placeholders may be mixed, as both count towards the position; ?2 is
    // second here and so is accepted.
    auto mixed = bind_parameters(*tokenize_sql("SELECT ?, ?2"), two);
    ASSERT_TRUE(mixed.has_value()) << mixed.error().message();
    for (auto [sql, message] : {
             // The explicit std::pair gives the list its element type; the plain braces after it
             // convert to that. Positions count from 1, so ?0 can match none.
             std::pair{"INSERT INTO t VALUES (?2, ?1)", "Numbered parameter ?2 does not match its position 1"},
             {"SELECT ?, ?1", "Numbered parameter ?1 does not match its position 2"},
             {"SELECT ?0, ?", "Numbered parameter ?0 does not match its position 1"},
         }) {
        auto r = bind_parameters(*tokenize_sql(sql), two);
        ASSERT_FALSE(r.has_value()) << sql;
        EXPECT_EQ(r.error().kind(), DbError::Kind::SqlSyntax);
        EXPECT_EQ(r.error().message(), std::string("SQL syntax error: ") + message) << sql;
    }
    // The count check still counts placeholders, numbered or not.
    EXPECT_EQ(bind_parameters(*tokenize_sql("SELECT ?1, ?2, ?3"), two).error().message(),
              "SQL syntax error: Parameter index out of bounds: expected at least 3 parameters, provided 2");
}

// A bound value, rendered into SQL text and lexed again, is still one literal with the
// same value: text never becomes syntax, whatever quotes and backslashes it holds.
TEST(Binding, RenderedParametersNeverAddTokens) {
    // The fixed seed, with an engine whose output the C++ standard defines, makes a failing input
    // come back on the next run.
    std::mt19937_64 rng(42);
    const char alphabet[] = "ab'\"\\;-/*() ?\n\t0.9";
    auto toks = *tokenize_sql("SELECT a FROM t WHERE b = ? AND c = ?");
    for (int i = 0; i < 2000; ++i) {
        std::string s;
        int len = static_cast<int>(rng() % 12);
        // The array size includes the closing NUL, so one is taken off to keep it out of the drawn
        // characters.
        for (int k = 0; k < len; ++k) s += alphabet[rng() % (sizeof(alphabet) - 1)];
        // A 64-bit integer scaled by 2^0 down to 2^-79 covers large and small values and stays
        // finite, so NaN and infinity do not arise here.
        double d = std::ldexp(static_cast<double>(static_cast<int64_t>(rng())), -static_cast<int>(rng() % 80));
        if (rng() % 2) d = -d;
        std::vector<Value> vals{Value::text(s), Value::real(d)};
        auto bound = *bind_parameters(toks, vals);
        // Both renderers are held to the same rule, since either text may be lexed again.
        for (const std::string& text : {render_tokens_canonical(bound), tokens_to_text(bound)}) {
            auto again = tokenize_sql(text);
            ASSERT_TRUE(again.has_value()) << text;
            EXPECT_EQ(tokens_debug(*again), tokens_debug(bound)) << text;
        }
    }
}

TEST(Limits, NestingDepthIsBounded) {
    // Builds n openings, the middle, then n closings, so the brackets balance and depth alone
    // decides the outcome.
    auto nested = [](int n, const char* open, const char* mid, const char* close) {
        std::string s = "SELECT a FROM t WHERE ";
        for (int i = 0; i < n; ++i) s += open;
        s += mid;
        for (int i = 0; i < n; ++i) s += close;
        return s;
    };
    EXPECT_EQ(parse_err(nested(150, "(", "a = 1", ")")), "accepted");
    EXPECT_EQ(parse_err(nested(60, "x IN (SELECT a FROM t WHERE ", "a = 1", ")")), "accepted");
    EXPECT_EQ(parse_err(nested(5000, "(", "a = 1", ")")), "SQL syntax error: Statement nesting is too deep (limit 200)");
    EXPECT_EQ(parse_err(nested(5000, "x IN (SELECT a FROM t WHERE ", "a = 1", ")")),
              "SQL syntax error: Statement nesting is too deep (limit 200)");
    std::string cases = "SELECT ";
    for (int i = 0; i < 5000; ++i) cases += "CASE WHEN a = 1 THEN ";
    cases += "1";
    for (int i = 0; i < 5000; ++i) cases += " END";
    // Only the refusal is checked here, not which message is given.
    EXPECT_NE(parse_err(cases), "accepted");
    std::string with;
    // These WITH clauses follow one another without enclosing brackets, yet each counts as a
    // level.
    for (int i = 0; i < 3000; ++i) with += "WITH a AS (SELECT 1) ";
    with += "SELECT 1";
    EXPECT_EQ(parse_err(with), "SQL syntax error: Statement nesting is too deep (limit 200)");
    std::string exprs = "SELECT ";
    // The brackets are never closed, and still the depth error is the one reported: the limit is
    // met on the way in, before the missing closings matter.
    for (int i = 0; i < 5000; ++i) exprs += "(";
    exprs += "1";
    EXPECT_EQ(parse_err(exprs), "SQL syntax error: Statement nesting is too deep (limit 200)");
    // A long flat chain is not nesting: it parses, and its tree is still bounded.
    std::string ors = "SELECT a FROM t WHERE a = 0";
    // The first term plus 1999 more makes 2000, which is accepted. The check below adds one more
    // and is refused, so the limit lies exactly there.
    for (int i = 1; i < 2000; ++i) ors += " OR a = " + std::to_string(i);
    Statement big = parse_ok(ors);
    // Copying, comparing and printing must also cope with the largest chain the parser lets
    // through.
    Statement copy = big;
    EXPECT_TRUE(copy == big);
    EXPECT_FALSE(big.debug().empty());
    EXPECT_EQ(parse_err(ors + " OR a = -1"), "SQL syntax error: Too many terms in one condition");
}

TEST(Qualify, ColumnsTextsAndSubqueries) {
    AliasList o{{"o", "orders"}};
    EXPECT_EQ(qualify_column("o.total", o), "orders.total");
    // Aliases match without regard to case, and further down only as whole words: the "o." inside
    // "foo." and "co." is left alone.
    EXPECT_EQ(qualify_column("O.total", o), "orders.total");
    EXPECT_EQ(qualify_column("x.total", o), "x.total");
    EXPECT_EQ(qualify_column("o.a.b", o), "orders.a.b");
    EXPECT_EQ(rewrite_qualifiers("o.total * 2", o), "orders.total * 2");
    EXPECT_EQ(rewrite_qualifiers("'o.x' || o.y", o), "'o.x' || orders.y");
    EXPECT_EQ(rewrite_qualifiers("foo.total + co.total", o), "foo.total + co.total");
    EXPECT_EQ(rewrite_qualifiers("o.total+o.tax", o), "orders.total+orders.tax");
    // The inner query declares its own o, which hides the outer alias, so the text stays as it is.
    // In the next check the inner query declares x, so o.id still means the outer table and is
    // rewritten.
    EXPECT_EQ(rewrite_qualifiers("(SELECT MAX(o.total) FROM orders2 o)", o), "(SELECT MAX(o.total) FROM orders2 o)");
    EXPECT_EQ(rewrite_qualifiers("(SELECT MAX(x.v) FROM s x WHERE x.k = o.id)", o),
              "(SELECT MAX(x.v) FROM s x WHERE x.k = orders.id)");
    AliasList u{{"u", "users"}};
    // A plain column without AS gets its original spelling as alias, so its output name stays
    // u.name after the rewrite. An expression such as upper(u.name) gets none.
    EXPECT_EQ(qualify_select_item("u.name", u), "users.name AS u.name");
    EXPECT_EQ(qualify_select_item("u.name as n", u), "users.name AS n");
    EXPECT_EQ(qualify_select_item("upper(u.name)", u), "upper(users.name)");
    EXPECT_EQ(qualify_select_item("name", u), "name");
    EXPECT_TRUE(is_set_operation_word("Intersect"));
    EXPECT_FALSE(is_set_operation_word("unions"));
    // The offset is that of the space before the word: 1 in "a as b". When nothing is found it is
    // the text length, such as 14 for the cast, whose AS lies inside brackets. With several, the
    // last one counts, and a tab before the word does not do.
    EXPECT_EQ(find_top_level_as("a as b"), std::make_pair(true, size_t{1}));
    EXPECT_EQ(find_top_level_as("cast(a as int)"), std::make_pair(false, size_t{14}));
    EXPECT_EQ(find_top_level_as("'x as y'"), std::make_pair(false, size_t{8}));
    EXPECT_EQ(find_top_level_as("a as b as c"), std::make_pair(true, size_t{6}));
    EXPECT_EQ(find_top_level_as("a\tas b"), std::make_pair(false, size_t{6}));
}

TEST(Qualify, ExtractSubqueries) {
    // Yields text and parsed statements in source order, with the text trimmed at the ends: "a +",
    // the statement, "* 2".
    auto p = extract_subqueries("a + (SELECT max(x) FROM items) * 2");
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(std::get<std::string>(p[0]), "a +");
    EXPECT_TRUE(std::holds_alternative<Statement>(p[1]));
    EXPECT_EQ(std::get<std::string>(p[2]), "* 2");
    EXPECT_EQ(extract_subqueries("(SELECT x FROM items)").size(), 1u);
    EXPECT_EQ(extract_subqueries("((SELECT x FROM items))").size(), 3u);
    // Empty means that no subquery could be parsed, which covers both plain expressions and a
    // broken SELECT.
    EXPECT_TRUE(extract_subqueries("a + b").empty());
    EXPECT_TRUE(extract_subqueries("(SELECT FROM)").empty());
    // Two pieces rather than three: the first bracket does not parse as a statement, but that does
    // not stop the second from being found.
    EXPECT_EQ(extract_subqueries("(SELECT) + (SELECT 1)").size(), 2u);
    EXPECT_EQ(select_item_subqueries("(SELECT max(x) FROM items) AS top").size(), 1u);
}

// Random token soup: the lexer and parser return (never crash or hang), and every text
// the lexer accepts renders to a text that lexes back to the same tokens.
TEST(Properties, RandomInputRoundTripsAndNeverCrashes) {
    std::mt19937_64 rng(7);
    const char* pieces[] = {"SELECT", " ", "a", "FROM", "t", "WHERE", "(", ")", ",", "=", "'x''y'", "\"q\\\"\"",
                            "1", "-2", "3.5", "1.", ".", "-", "->", "<>", "||", "*", "/", "CASE", "WHEN", "THEN",
                            "END", "AND", "OR", "IN", "NOT", "EXISTS", "INSERT", "INTO", "VALUES", "[", "]", "?",
                            ";", "UNION", "JOIN", "ON", "ORDER", "BY", "LIMIT", "CREATE", "TABLE", "INT", "\\",
                            "'a\\\\b'", "--c\n", "/*c*/", "größe", "ü", "GRAPH", "MATCH", "COPY", "WITH"};
    for (int i = 0; i < 20000; ++i) {
        std::string sql;
        int n = static_cast<int>(rng() % 24);
        for (int k = 0; k < n; ++k) {
            sql += pieces[rng() % std::size(pieces)];
            // A space follows about two times in three, so neighbours sometimes fuse: "-" and "1"
            // become the single token -1.
            if (rng() % 3) sql += ' ';
        }
        auto toks = tokenize_sql(sql);
        // Refused input is fine, as with a lone backslash; the round trip is promised only for
        // text that lexes.
        if (!toks) continue;
        std::string canon = render_tokens_canonical(*toks);
        auto again = tokenize_sql(canon);
        ASSERT_TRUE(again.has_value()) << sql << "\n=> " << canon;
        ASSERT_EQ(tokens_debug(*again), tokens_debug(*toks)) << sql << "\n=> " << canon;
        auto st = parse_statement(*toks);
        if (st) {
            auto re = parse_statement(*again);
            // Equal tokens must also give equal trees. Comparing with == works because no literal
            // reads as NaN, which would differ from itself.
            ASSERT_TRUE(re.has_value() && *re == *st) << sql;
        }
    }
}

}  // namespace
}  // namespace pelmora
