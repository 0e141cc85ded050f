/*
 * Exercises the helpers that analyse conditions: key ranges, equality maps, partial index
 * matching, column lookup, and splitting or rewriting a condition. Where the input is SQL text,
 * parse_where turns it into a tree first, so those tests lean on the lexer and the parser too; the
 * split and rewrite tests mostly build ConditionTree values by hand. make_table supplies table
 * definitions where names have to be resolved. The tests share no state.
 */
#include <gtest/gtest.h>

#include "pelmora/expressions/condition_helpers.h"
#include "pelmora/expressions/value_helpers.h"
#include "pelmora/sql/lexer.h"
#include "pelmora/sql/parser.h"

namespace pelmora {
namespace {

// The position must end at the token count, so a text whose tail stays unread fails here instead
// of passing as a shorter condition. EXPECT is used because ASSERT can only return from a void
// function; callers must therefore pass text that parses.
WhereExpr parse_where(std::string_view text) {
    auto toks = tokenize_sql(text);
    EXPECT_TRUE(toks.has_value()) << text;
    size_t pos = 0;
    auto w = parse_condition(*toks, pos);
    EXPECT_TRUE(w.has_value()) << text << ": " << (w ? "" : w.error().message());
    EXPECT_EQ(pos, toks->size()) << text;
    return *w;
}

// Columns get a name and nothing else, in the order given, and that order is what the index
// results of the lookups refer to.
TableDef make_table(std::string name, std::vector<std::string> cols) {
    TableDef t;
    t.name = std::move(name);
    for (auto& c : cols) {
        ColumnDef d;
        d.name = c;
        t.columns.push_back(d);
    }
    return t;
}

TEST(ConditionHelpersTest, IntegerBounds) {
    // Bounds are inclusive, so id > 5 becomes lower 6. Conjuncts intersect: id = 3 AND id = 4
    // takes the larger lower bound 4 and the smaller upper bound 3, and lower above upper means no
    // key fits. Beyond the int64 limits there is no next integer, so the empty range 1..0 stands
    // in. An OR, a != or a Real constant gives no range and leaves used false.
    struct Case {
        const char* where;
        std::optional<int64_t> lower, upper;
        bool used;
    } cases[] = {
        {"id > 5 AND id <= 9", 6, 9, true},
        {"id = 3 AND id = 4", 4, 3, true},
        {"id > 9223372036854775807", 1, 0, true},
        {"id < -9223372036854775808", 1, 0, true},
        {"id >= 5.0", std::nullopt, std::nullopt, false},
        {"id > 1 OR id < 5", std::nullopt, std::nullopt, false},
        {"id != 7", std::nullopt, std::nullopt, false},
        {"ID >= -2 AND name = 'x' AND id <= 2", -2, 2, true},
    };
    for (const auto& c : cases) {
        auto r = integer_key_range(parse_where(c.where), "id");
        EXPECT_EQ(r.lower, c.lower) << c.where;
        EXPECT_EQ(r.upper, c.upper) << c.where;
        EXPECT_EQ(r.used, c.used) << c.where;
    }
}

TEST(ConditionHelpersTest, EqualityConstants) {
    EqualityMap m;
    // The later a = 3 replaces a = 1, and B is stored under its lower-case name. c > 4 fixes no
    // value and neither does the OR group, which leaves two entries.
    collect_equality_constants(parse_where("a = 1 AND B = 2 AND a = 3 AND c > 4 AND (d = 1 OR d = 2)"), m);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m["a"].as_integer(), 3);
    EXPECT_EQ(m["b"].as_integer(), 2);
    // Results line up with the requested columns, with a null where no constant is known.
    auto vals = equality_values_for_columns({"B", "zz"}, m);
    EXPECT_EQ(vals[0].as_integer(), 2);
    EXPECT_TRUE(vals[1].is_null());
    // Only a = 1 counts as simple; the OR group and the IN list are left out.
    EXPECT_EQ(collect_simple_conditions(parse_where("a = 1 AND (b = 2 OR c = 3) AND d IN (1)")).size(), 1u);
}

TEST(ConditionHelpersTest, PartialIndexApplies) {
    IndexDef ix;
    // The index holds just the rows its predicate accepts, so it may serve a query only when the
    // WHERE clause implies that predicate. A null WHERE implies nothing.
    ix.predicate_sql = "deleted = 0";
    auto w1 = parse_where("deleted = 0 AND owner = 5");
    auto w2 = parse_where("deleted = 1");
    auto w3 = parse_where("owner = 5");
    EXPECT_TRUE(partial_index_applies(ix, &w1));
    EXPECT_FALSE(partial_index_applies(ix, &w2));
    EXPECT_FALSE(partial_index_applies(ix, &w3));
    EXPECT_FALSE(partial_index_applies(ix, nullptr));
    // With no predicate the index covers the whole table, so even a query without WHERE may use
    // it.
    IndexDef plain;
    EXPECT_TRUE(partial_index_applies(plain, nullptr));
    // A predicate that does not parse rules the index out, as nothing can be shown to imply it.
    IndexDef broken;
    broken.predicate_sql = "deleted = = 0";
    EXPECT_FALSE(partial_index_applies(broken, &w1));
    // Every conjunct must be matched, the non-simple ones structurally.
    IndexDef owners;
    owners.predicate_sql = "deleted = 0 AND (owner = 5 OR owner = 6)";
    auto q7 = parse_where("deleted = 0 AND owner = 7");
    // Order does not matter, and the extra x = 1 only narrows the rows further, so the index still
    // applies.
    auto qsame = parse_where("(owner = 5 OR owner = 6) AND deleted = 0 AND x = 1");
    EXPECT_FALSE(partial_index_applies(owners, &q7));
    EXPECT_TRUE(partial_index_applies(owners, &qsame));
    IndexDef real_pred;
    // Integer 1 and Real 1.0 are different constants here, so the conjuncts do not match.
    real_pred.predicate_sql = "x = 1.0";
    auto qi = parse_where("x = 1");
    EXPECT_FALSE(partial_index_applies(real_pred, &qi));
}

TEST(ConditionHelpersTest, MatchPatternAndNormalising) {
    auto w = parse_where("a = 1 OR (body MATCH 'fast db' AND BODY MATCH 'other')");
    // The search goes into both OR and AND; of the two MATCH terms on the column, the first one's
    // pattern is returned.
    EXPECT_EQ(find_column_condition(w, "Body"), "fast db");
    EXPECT_FALSE(find_column_condition(w, "bod").has_value());
    // Outer parentheses, spaces, letter case and the table's own prefix all drop out, so different
    // spellings of one index expression compare equal as strings.
    EXPECT_EQ(normalize_index_expression("(Items.Price * 2)", "items"), "price*2");
    EXPECT_EQ(normalize_index_expression("price*2", "items"), "price*2");
    EXPECT_EQ(normalize_index_expression("LOWER( Name )", "t"), "lower(name)");
}

TEST(ConditionHelpersTest, ColumnResolution) {
    TableDef t1 = make_table("t1", {"id", "name"});
    TableDef t2 = make_table("t2", {"name", "score"});
    std::vector<TableDef> both{t1, t2};
    // Both tables have a name column, so the bare name is ambiguous and gives no result; a
    // qualifier settles it below.
    EXPECT_FALSE(column_table_index("name", both).has_value());
    EXPECT_EQ(column_table_index("t2.name", both), 1u);
    EXPECT_EQ(column_table_index(" score ", both), 1u);
    EXPECT_FALSE(column_table_index("LOWER(name)", both).has_value());
    EXPECT_FALSE(column_table_index("a->b", both).has_value());
    EXPECT_EQ(resolve_table_column(t1, "T1.NAME"), 1u);
    EXPECT_FALSE(resolve_table_column(t1, "t2.name").has_value());
    // The qualifier is ignored here: x is not the table's name, yet the column is found.
    // resolve_table_column above rejects a foreign qualifier.
    EXPECT_EQ(match_dotted_column(t1.columns, "x.name"), 1u);

    // One flag per column of t1; the call marks those the condition reads. The constant reads none
    // and does not make it fail.
    std::vector<bool> used(2, false);
    EXPECT_TRUE(condition_references_columns(
        ConditionTree::both(ConditionTree::compare("name", CompareOp::Equals, Value::text("a")),
                            ConditionTree::constant(true)),
        t1, used));
    EXPECT_FALSE(used[0]);
    EXPECT_TRUE(used[1]);
    std::vector<bool> used2(2, false);
    // The left side is an expression, not a column name, so the call returns false.
    EXPECT_FALSE(condition_references_columns(ConditionTree::compare("id + 1", CompareOp::Equals, Value::integer(1)),
                                              t1, used2));
}

TEST(ConditionHelpersTest, SplitsByTableAndSubquery) {
    TableDef a = make_table("a", {"x"});
    TableDef b = make_table("b", {"y"});
    auto cx = ConditionTree::compare("x", CompareOp::Equals, Value::integer(1));
    auto cy = ConditionTree::compare("y", CompareOp::Equals, Value::integer(2));
    ConditionTree cross = cond::ColumnCompare{"a.x", CompareOp::Equals, "b.y"};
    auto c = ConditionTree::both(ConditionTree::both(cx, cy), cross);
    JoinClause inner;
    inner.table = "b";
    // With an inner join each single-table conjunct can be checked before joining: x goes to the
    // first table, y to the join at index 0, and the comparison across tables waits in the
    // residual.
    auto s = split_condition_by_table(c, {a, b}, {inner});
    ASSERT_TRUE(s.first && s.per_join[0] && s.residual);
    EXPECT_TRUE(s.first->is<cond::Compare>());
    EXPECT_TRUE(s.per_join[0]->is<cond::Compare>());
    EXPECT_TRUE(s.residual->is<cond::ColumnCompare>());
    JoinClause left = inner;
    // A left join pads unmatched rows with NULLs for b, so y = 2 has to be tested after the join.
    // It joins the cross-table conjunct in the residual, hence the And.
    left.is_left = true;
    left.join_type = JoinType::Left;
    auto sl = split_condition_by_table(c, {a, b}, {left});
    EXPECT_FALSE(sl.per_join[0].has_value());
    EXPECT_TRUE(sl.residual->is<cond::And>());
    JoinClause right = inner;
    // In a right join the first table is the padded side, so x = 1 cannot be applied early either.
    right.join_type = JoinType::Right;
    auto sr = split_condition_by_table(c, {a, b}, {right});
    EXPECT_FALSE(sr.first.has_value());
    EXPECT_TRUE(sr.residual.has_value());

    ConditionTree ex = cond::CorrelatedExists{{"a.x"}, Box<Statement>(), false};
    // The subquery conjunct sits between the two plain ones; both plain ones must be found and
    // joined again without it.
    auto sq = split_subquery_conjuncts(ConditionTree::both(ConditionTree::both(cx, ex), cy));
    ASSERT_TRUE(sq.plain && sq.with_subqueries);
    EXPECT_EQ(flatten_and_chain(*sq.plain).size(), 2u);
    EXPECT_TRUE(sq.with_subqueries->is<cond::CorrelatedExists>());
    EXPECT_TRUE(condition_has_subquery(ConditionTree::either(cx, ex)));
    EXPECT_FALSE(condition_has_subquery(cx));
}

TEST(ConditionHelpersTest, RewritesAndSmallHelpers) {
    auto m = ConditionTree::compare("body", CompareOp::Match, Value::text("x"));
    // The MATCH on the column turns into the constant true, while the OR around it stays in place.
    auto r = replace_column_conditions(ConditionTree::either(m, ConditionTree::constant(false)), "BODY", true);
    EXPECT_TRUE(r.as<cond::Or>().left->as<cond::Constant>().value);
    ConditionTree in_set = cond::InSet{"k", {}, make_shared_key_set({Value::integer(1)}), false};
    ConditionTree not_in = cond::InSet{"j", {}, make_shared_key_set({}), true};
    // The negated set is skipped: it says which keys are excluded, not which to look up.
    auto sets = collect_in_set_conditions(ConditionTree::both(in_set, not_in));
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].first, "k");
    EXPECT_TRUE(has_subquery_item({"a", "(select max(x) from items)"}));
    EXPECT_FALSE(has_subquery_item({"count(*)"}));
    EXPECT_EQ(format_plan_cost(0, 12.345, 7), "(cost=0.00..12.35 rows=7)");
    EXPECT_FALSE(conjoin_conditions({}).has_value());
    std::vector<std::string> cols;
    // Only a qualifies: b is negated, and c sits under an OR, so a row can pass without being in
    // its list.
    collect_in_columns(parse_where("a IN (1) AND b NOT IN (2) AND (c IN (3) OR d = 1)"), cols);
    EXPECT_EQ(cols, (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace pelmora
