// Name matching, index choice and the row helpers of the executors.
#include <gtest/gtest.h>

#include "tests/pelmora/support/database_fixture.h"
#include "pelmora/expressions/condition_eval.h"
#include "pelmora/query/name_matching.h"

namespace pelmora {
namespace {

// Needs at least one name. The first name is copied into column before the move empties the list,
// and columns is filled for two or more names, so a one-column index leaves it empty.
IndexDef index_on(std::vector<std::string> columns) {
    IndexDef d;
    d.name = "ix";
    d.table = "t";
    d.column = columns.front();
    if (columns.size() > 1) d.columns = std::move(columns);
    return d;
}

TEST(NameMatching, ItemsAndNames) {
    // RANK matches in any case as a whole item, while Bm25 counts here when written as a call; a
    // bare bm25 or a longer word such as ranking does not.
    EXPECT_TRUE(selects_fulltext_score({"id", "RANK"}));
    EXPECT_TRUE(selects_fulltext_score({"Bm25(body)"}));
    EXPECT_FALSE(selects_fulltext_score({"ranking", "bm25"}));
    // The alias total stands for a + 1 rather than plain a, so the answer is true; total AS total
    // renames nothing.
    EXPECT_TRUE(alias_names_other_expression({"a + 1 AS total"}, "t.total", "a"));
    EXPECT_FALSE(alias_names_other_expression({"total AS total"}, "total", "total"));
    // The overload for std::string also matches the part after the table qualifier, whereas the
    // string_view one compares whole names. Both ignore case and count from zero.
    EXPECT_EQ(position_ignore_ascii_case(std::vector<std::string>{"x", "users.ID"}, "id"), 1u);
    EXPECT_EQ(position_ignore_ascii_case(std::vector<std::string_view>{"x", "users.ID"}, "id"), std::nullopt);
    EXPECT_EQ(position_ignore_ascii_case(std::vector<std::string_view>{"x", "ID"}, "id"), 1u);
    // The test for false is exact: False with a capital, no and even the empty text count as true.
    for (const char* t : {"0", "false"}) EXPECT_FALSE(option_text_is_true(t)) << t;
    for (const char* t : {"False", "no", ""}) EXPECT_TRUE(option_text_is_true(t)) << t;
    EXPECT_EQ(strip_table_qualifier("Users", "users", "id"), "id");
    // A qualifier for another table gives no value, so a caller can tell it apart from a stripped
    // name.
    EXPECT_EQ(strip_table_qualifier("users", "u", "id"), std::nullopt);

    TableDef t = cte_table_def("src", {"src.id", "name"});
    ASSERT_EQ(t.columns.size(), 2u);
    EXPECT_EQ(t.columns[0].name, "id");
    EXPECT_EQ(t.columns[1].name, "name");
    EXPECT_EQ(t.columns[1].data_type.kind, DataType::Kind::Text);
    EXPECT_TRUE(any_table_has_column({t}, "NAME"));
    EXPECT_FALSE(any_table_has_column({t}, "other"));
    // Same position as the wanted one (or both none), else equal text.
    EXPECT_EQ(find_same_column_name({"x", "src.name"}, "name", 1, t), "src.name");
    // Neither zz nor a b is a column of t, so their missing positions count as equal although the
    // texts differ; id is passed over because it has position 0.
    EXPECT_EQ(find_same_column_name({"id", "a b"}, "zz", std::nullopt, t), "a b");
    EXPECT_EQ(find_same_column_name({"id"}, "name", 1, t), std::nullopt);
}

TEST(NameMatching, IndexChoice) {
    EXPECT_EQ(index_covered_by_columns({}, index_on({"a"})), std::nullopt);
    EXPECT_TRUE(index_covered_by_columns({"a", "b"}, index_on({"A"})));
    EXPECT_FALSE(index_covered_by_columns({"a"}, index_on({"a", "b"})));
    // The index is covered, yet one column does not make it composite, so there is no value.
    EXPECT_EQ(composite_index_covered({"a"}, index_on({"a"})), std::nullopt);
    // The extra b between the two index columns does no harm; first is 2, matching the two columns
    // of the index.
    auto c = composite_index_covered({"a", "b", "c"}, index_on({"a", "c"}));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->first, 2u);

    TableDef t;
    t.columns.resize(2);
    t.columns[0].name = "a";
    t.columns[1].name = "b";
    ConditionTree ab = ConditionTree::both(ConditionTree::compare("a", CompareOp::Equals, Value::integer(1)),
                                           ConditionTree::compare("B", CompareOp::Equals, Value::integer(1)));
    EXPECT_TRUE(condition_uses_only_columns(&ab, t.columns));
    ConditionTree ac = ConditionTree::compare("c", CompareOp::Equals, Value::integer(1));
    // A null condition refers to no column, so it passes for whatever list is given.
    EXPECT_TRUE(condition_uses_only_columns(nullptr, t.columns));
    EXPECT_FALSE(condition_uses_only_columns(&ac, t.columns));
}

TEST(NameMatching, FirstIndexedEqualityFindsTheIndexedColumn) {
    halvoren::testing::TempDir dir;
    Database db = test::open_db(dir.file("db.pelmo"));
    test::must(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)"));
    test::must(db.execute("CREATE INDEX t_b ON t (b)"));
    db.with_locked_state([&](EngineState& s, Pager&) {
        // Both columns have an equality, but t_b is the one index created, so the result must skip
        // a and carry the value, column and index definition of b.
        EqualityMap eq{{"a", Value::integer(1)}, {"b", Value::text("x")}};
        auto got = first_indexed_equality(eq, s.catalog, "t");
        ASSERT_TRUE(got);
        EXPECT_EQ(std::get<0>(*got), Value::text("x"));
        EXPECT_EQ(std::get<1>(*got), "b");
        EXPECT_EQ(std::get<2>(*got).name, "t_b");
        EXPECT_EQ(first_indexed_equality({{"a", Value::integer(1)}}, s.catalog, "t"), std::nullopt);
    });
}

TEST(NameMatching, GuardedColumnWriteAndColumnErrors) {
    std::vector<ColumnDef> cols(2);
    cols[0].name = "a";
    cols[1].name = "g";
    cols[1].generated_expr = "a * 2";
    std::vector<Value> row{Value::integer(1), Value::integer(2)};
    // On success the call also stores the value: A finds column a in any case and row[0] becomes
    // 5.
    ASSERT_TRUE(reject_generated_column_write(cols, "t", "A", Value::integer(5), row));
    EXPECT_EQ(row[0], Value::integer(5));
    // An unknown column is no error here and writes nothing; the row comparison below would show a
    // stray 9.
    ASSERT_TRUE(reject_generated_column_write(cols, "t", "nope", Value::integer(9), row));
    auto r = reject_generated_column_write(cols, "t", "g", Value::integer(9), row);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Constraint violation: Cannot explicitly update generated column 't.g'");
    EXPECT_EQ(row, (std::vector<Value>{Value::integer(5), Value::integer(2)}));

    EXPECT_EQ(qualify_column_error(DbError::constraint("NOT NULL"), cols[0], "t").message(),
              "Constraint violation: t.a: NOT NULL");
    // A constraint error gains the table and column as a prefix, while other kinds, such as this
    // one, must pass through with their message unchanged.
    EXPECT_EQ(qualify_column_error(DbError::vector_dimension_mismatch(3, 2), cols[0], "t").message(),
              DbError::vector_dimension_mismatch(3, 2).message());
}

}  // namespace
}  // namespace pelmora
