// The syntax tree of one SQL statement.
//
// Shallow: select items, assignment right sides, RETURNING items, index expressions and
// stored bodies are SQL texts; only conditions (WhereExpr), literal Values and nested
// statements are trees. Every type supports deep copy (the copy constructor), structural
// equality (tree_eq / operator==; floats by IEEE rules) and a one-line debug text
// (tree_debug_text), all derived from the field lists below. Variant and field order is
// fixed: executors classify statements by variant index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "pelmora/sql/tree_support.h"
#include "pelmora/sql/value.h"

namespace pelmora {

// The tree is recursive through both types: a condition can hold a subquery, and a statement can
// hold conditions. Nodes placed above the full definitions reach them only through Box.
struct Statement;
struct WhereExpr;

using Text = std::string;
using TextList = std::vector<std::string>;
using TextPair = std::pair<std::string, std::string>;
using Assignment = std::pair<std::string, Value>;

enum class CompareOp : uint8_t {
    Equals, NotEquals, GreaterThan, LessThan, GreaterOrEqual, LessOrEqual, Like, NotLike, Match, IsNull, IsNotNull,
};
enum class JoinType : uint8_t { Inner, Left, Right, Full, Cross };
enum class CompoundOp : uint8_t { Union, UnionAll, Intersect, Except };
enum class TraverseDirection : uint8_t { Outgoing, Incoming, Both };
enum class TriggerTiming : uint8_t { Before, After };
enum class TriggerEvent : uint8_t { Insert, Update, Delete };
enum class ForeignKeyAction : uint8_t { NoAction, Restrict, Cascade, SetNull };

// Each overload returns a string literal that the caller must not free. The value is not
// range-checked, so pass declared enumerators only.
const char* enum_name(CompareOp v);
const char* enum_name(JoinType v);
const char* enum_name(CompoundOp v);
const char* enum_name(TraverseDirection v);
const char* enum_name(TriggerTiming v);
const char* enum_name(TriggerEvent v);
const char* enum_name(ForeignKeyAction v);

// Equality and debug text are written by hand rather than through a field list, because `dims` has
// a meaning for one kind only.
struct DataType {
    enum class Kind : uint8_t { Integer, Real, Text, Blob, Vector };
    Kind kind = Kind::Integer;
    uint64_t dims = 0;  // Vector only
    // Fills the fields by position, so `kind` and `dims` must stay in this order.
    static DataType vector(uint64_t d) { return {Kind::Vector, d}; }
    void debug_into(std::string& out) const;
    // For other kinds `dims` is ignored: two Integers are equal whatever it holds, while Vector(3)
    // and Vector(4) differ.
    bool tree_equals(const DataType& o) const { return kind == o.kind && (kind != Kind::Vector || dims == o.dims); }
};

// `kind` selects the one payload field that has a meaning; Null and CurrentTimestamp use none.
// Code that reads a payload must check `kind` first, as the other fields merely hold their initial
// or leftover values.
struct DefaultValue {
    enum class Kind : uint8_t { Null, Integer, RealBits, Text, Blob, CurrentTimestamp };
    Kind kind = Kind::Null;
    int64_t integer = 0;
    uint64_t real_bits = 0;
    std::string text;
    std::vector<uint8_t> blob;
    void debug_into(std::string& out) const;
    bool tree_equals(const DefaultValue& o) const;
};

struct ForeignKeyRef {
    Text table;
    std::optional<Text> column;
    ForeignKeyAction on_delete = ForeignKeyAction::NoAction;
    ForeignKeyAction on_update = ForeignKeyAction::NoAction;
    // The list drives equality and the debug text, so a field added to the struct but not to the
    // list would be ignored by both. This goes for every such list below.
    PELMORA_RECORD(ForeignKeyRef, table, column, on_delete, on_update)
};

struct ColumnDef {
    Text name;
    DataType data_type;
    bool primary_key = false;
    bool not_null = false;
    bool unique = false;
    // An empty optional is not the same as a value of kind Null: the first records no default at
    // all, the second a default that is null.
    std::optional<DefaultValue> default_value;
    std::optional<Text> check_expr;
    std::optional<ForeignKeyRef> references;
    std::optional<Text> generated_expr;
    PELMORA_RECORD(ColumnDef, name, data_type, primary_key, not_null, unique, default_value, check_expr, references,
                   generated_expr)
};

struct TableForeignKey {
    std::optional<Text> name;
    // Lists, unlike the single optional column of ForeignKeyRef, so that a key can span several
    // columns.
    TextList columns;
    Text ref_table;
    TextList ref_columns;
    ForeignKeyAction on_delete = ForeignKeyAction::NoAction;
    ForeignKeyAction on_update = ForeignKeyAction::NoAction;
    PELMORA_RECORD(TableForeignKey, name, columns, ref_table, ref_columns, on_delete, on_update)
};

struct CheckConstraint {
    std::optional<Text> name;
    // Held as text, so two spellings of one condition are different constraints to a structural
    // comparison.
    Text expr_sql;
    PELMORA_RECORD(CheckConstraint, name, expr_sql)
};

struct FtsTableConfig {
    TextList columns;
    Text tokenizer = "unicode61";
    PELMORA_RECORD(FtsTableConfig, columns, tokenizer)
};

struct OrderByClause {
    // The parser stores the term as written and then replaces folded aliases: o.total becomes
    // orders.total when o stands for orders.
    Text column;
    // Stays true unless DESC follows the term, so writing ASC and writing nothing give the same
    // tree.
    bool is_ascending = true;
    PELMORA_RECORD(OrderByClause, column, is_ascending)
};

// One join with at most one equality as its ON condition. The parser leaves both column texts
// empty for a CROSS join and requires both for the other types.
struct JoinClause {
    Text table;
    // The sides follow the ON text, not the tables: JOIN b ON b.id = a.b_id puts b.id here
    // although b is the joined table.
    Text left_col;
    Text right_col;
    // The parser derives this from `join_type`, true for Left only. Code that changes one must
    // change the other, since both take part in equality.
    bool is_left = false;
    JoinType join_type = JoinType::Inner;
    // Filled by fold_aliases only when the alias has to survive, for example when the table is
    // read twice. A folded alias leaves this empty, and the column texts carry the table's name
    // instead.
    TableAlias alias;
    PELMORA_RECORD(JoinClause, table, left_col, right_col, is_left, join_type, alias)
};

struct CteClause {
    Text name;
    std::optional<TextList> columns;
    bool recursive = false;
    Box<Statement> query;
    PELMORA_RECORD(CteClause, name, columns, recursive, query)
};

// What an insert does on a key conflict. Which of the two lists counts depends on `kind`, so
// equality and debug text are written by hand.
struct ConflictAction {
    enum class Kind : uint8_t { Abort, Replace, Ignore, DoUpdate, DoUpdateExprs };
    Kind kind = Kind::Abort;
    // For SET a = 1, b = b + 1 the pair of a and the value 1 goes here and the pair of b and its
    // expression text goes to `exprs`. The order between the two lists is not recorded.
    std::vector<Assignment> values;  // DoUpdate's list, or DoUpdateExprs' literal part
    std::vector<TextPair> exprs;     // DoUpdateExprs only
    // ON CONFLICT (columns): the key whose conflict takes the action; any other conflict
    // fails as under Abort. None: every conflict the action covers.
    std::optional<TextList> target;
    void debug_into(std::string& out) const;
    bool tree_equals(const ConflictAction& o) const;
    friend bool operator==(const ConflictAction& a, const ConflictAction& b) { return a.tree_equals(b); }
};

// The right side is a literal. A column there takes a ColumnComparison, and a subquery a
// ScalarSubqueryComparison.
struct WhereCondition {
    Text column;
    CompareOp op = CompareOp::Equals;
    Value value;
    PELMORA_RECORD(WhereCondition, column, op, value)
};

namespace where {
struct Condition {
    WhereCondition cond;
    PELMORA_TUPLE(Condition, cond)
};
// Strictly binary, so a AND b AND c takes two nested nodes. Equality follows the shape: (a AND b)
// AND c is not equal to a AND (b AND c).
struct And {
    Box<WhereExpr> left, right;
    PELMORA_TUPLE(And, left, right)
};
struct Or {
    Box<WhereExpr> left, right;
    PELMORA_TUPLE(Or, left, right)
};
struct InList {
    Text column;
    std::vector<Value> values;
    // There is no general NOT node. A negation is held either in a flag like this one or in an
    // operator such as NotEquals or NotLike.
    bool negated = false;
    PELMORA_RECORD(InList, column, values, negated)
};
struct InSubquery {
    Text column;
    Box<Statement> subquery;
    bool negated = false;
    PELMORA_RECORD(InSubquery, column, subquery, negated)
};
// Has no column, because EXISTS asks only whether the subquery gives a row, not what is in it.
struct Exists {
    Box<Statement> subquery;
    bool negated = false;
    PELMORA_RECORD(Exists, subquery, negated)
};
struct ColumnComparison {
    Text left_col;
    CompareOp op = CompareOp::Equals;
    Text right_col;
    PELMORA_RECORD(ColumnComparison, left_col, op, right_col)
};
// The subquery stands on the right, as in x > (SELECT ...).
struct ScalarSubqueryComparison {
    Text column;
    CompareOp op = CompareOp::Equals;
    Box<Statement> subquery;
    PELMORA_RECORD(ScalarSubqueryComparison, column, op, subquery)
};
// The mirror case, as in (SELECT ...) > 5. Keeping the subquery on the left means `op` reads as
// written and need not be turned round.
struct SubqueryComparison {
    Box<Statement> subquery;
    CompareOp op = CompareOp::Equals;
    Value value;
    PELMORA_RECORD(SubqueryComparison, subquery, op, value)
};
}  // namespace where

struct WhereExpr {
    using Variant = std::variant<where::Condition, where::And, where::Or, where::InList, where::InSubquery, where::Exists,
                                 where::ColumnComparison, where::ScalarSubqueryComparison, where::SubqueryComparison>;
    Variant v;

    // Holds the first alternative: a Condition with an empty column and Equals. It is a
    // placeholder to assign over, not an always-true condition.
    WhereExpr() = default;
    // Lets a node convert implicitly, which the factories below rely on. Without the constraint,
    // copying a non-const WhereExpr would prefer this template over the copy constructor.
    template <typename T>
        requires kIsAlternative<std::decay_t<T>, Variant>
    WhereExpr(T&& x) : v(std::forward<T>(x)) {}
    // Copy, move and destruction visit every alternative: defined once, in statement.cpp.
    WhereExpr(const WhereExpr&);
    // The noexcept rests on the variant's own moves. An alternative whose move can throw fails the
    // static_assert in statement.cpp.
    WhereExpr(WhereExpr&&) noexcept;
    WhereExpr& operator=(const WhereExpr&);
    WhereExpr& operator=(WhereExpr&&) noexcept;
    ~WhereExpr();

    static WhereExpr condition(Text column, CompareOp op, Value value) {
        return where::Condition{WhereCondition{std::move(column), op, std::move(value)}};
    }
    // Operands are taken by value and moved into new boxes. Passing an lvalue copies its whole
    // subtree, so use std::move when the caller is done with it.
    static WhereExpr both(WhereExpr a, WhereExpr b) { return where::And{Box<WhereExpr>(std::move(a)), Box<WhereExpr>(std::move(b))}; }
    static WhereExpr either(WhereExpr a, WhereExpr b) { return where::Or{Box<WhereExpr>(std::move(a)), Box<WhereExpr>(std::move(b))}; }

    template <typename T> [[nodiscard]] bool is() const { return std::holds_alternative<T>(v); }
    // Throws std::bad_variant_access when another alternative is held, so test with is<T>() first.
    template <typename T> [[nodiscard]] const T& as() const { return std::get<T>(v); }
    template <typename T> [[nodiscard]] T& as() { return std::get<T>(v); }

    void debug_into(std::string& out) const;
    bool tree_equals(const WhereExpr& o) const;
    [[nodiscard]] std::string debug() const { return tree_debug_text(*this); }
    friend bool operator==(const WhereExpr& a, const WhereExpr& b) { return a.tree_equals(b); }
};

namespace stmt {
// A unique, check, primary or foreign key constraint has two possible places: on a ColumnDef, or
// in the table-level lists here.
struct CreateTable {
    Text name;
    bool if_not_exists = false;
    std::vector<ColumnDef> columns;
    bool system_versioning = false;
    std::vector<TableForeignKey> foreign_keys;
    std::vector<CheckConstraint> check_constraints;
    // Each inner list is one constraint over its columns: {{a, b}, {c}} makes the pair (a, b)
    // unique and, separately, c.
    std::vector<TextList> unique_constraints;
    TextList primary_key_columns;
    std::optional<FtsTableConfig> fts_config;
    PELMORA_RECORD(CreateTable, name, if_not_exists, columns, system_versioning, foreign_keys, check_constraints,
                   unique_constraints, primary_key_columns, fts_config)
};
// Carries a single row; InsertMany carries a list of rows. An Insert and an InsertMany with one
// row are different alternatives and so never equal.
struct Insert {
    Text table;
    std::optional<TextList> columns;
    std::vector<Value> values;
    ConflictAction conflict_action;
    std::optional<TextList> returning;
    PELMORA_RECORD(Insert, table, columns, values, conflict_action, returning)
};
struct InsertMany {
    Text table;
    std::optional<TextList> columns;
    std::vector<std::vector<Value>> rows;
    ConflictAction conflict_action;
    std::optional<TextList> returning;
    PELMORA_RECORD(InsertMany, table, columns, rows, conflict_action, returning)
};
struct Select {
    bool distinct = false;
    // The parser leaves this empty for a lone SELECT *. Beside other items the star is an entry of
    // its own, so SELECT *, a gives "*" and "a".
    TextList columns;
    // For a derived table or table function this repeats the name in `from_subquery`, which is
    // __subquery or __external when the query gives none. It is empty when there is no FROM.
    Text table;
    // The row source and its name. The source is the query in parentheses or the scan of a table
    // function.
    std::optional<std::pair<Box<Statement>, Text>> from_subquery;
    std::optional<JoinClause> join;
    // Joins after the first, in source order: FROM a JOIN b ... JOIN c ... puts b in `join` and c
    // in extra_joins[0]. Code that visits the joins must handle both fields, `join` first.
    std::vector<JoinClause> extra_joins;
    std::optional<WhereExpr> where_clause;
    // When the parser sets this it holds at least one expression. An entry that is just an integer
    // is refused there rather than read as a select-item position.
    std::optional<TextList> group_by;
    std::optional<WhereExpr> having;
    std::vector<OrderByClause> order_by;
    // The signed literal is cast to unsigned, so a literal of -1 is stored as
    // 18446744073709551615, a bound no result reaches. A negative OFFSET is refused by the parser
    // instead.
    std::optional<uint64_t> limit;
    std::optional<uint64_t> offset;
    std::optional<uint64_t> as_of_timestamp;
    TableAlias table_alias;  // of `table`
    PELMORA_RECORD(Select, distinct, columns, table, from_subquery, join, extra_joins, where_clause, group_by, having,
                   order_by, limit, offset, as_of_timestamp, table_alias)
};

// The parser returns this in place of a Select for its two nearest-neighbour forms: ORDER BY col
// <-> vector, and VECTOR NEAR col = vector TOP k. The select list and table are moved over from
// the Select built so far.
struct VectorSearch {
    TextList columns;
    Text table;
    Text vector_col;
    std::vector<float> query_vector;
    // Comes from TOP, or from LIMIT in the ORDER BY form, where a missing LIMIT gives 10. The
    // parser sets it in both forms, so the 0 is only a starting value.
    uint64_t top_k = 0;
    std::optional<WhereExpr> where_clause;
    PELMORA_RECORD(VectorSearch, columns, table, vector_col, query_vector, top_k, where_clause)
};
struct GraphInsertNode {
    uint64_t id = 0;
    Text label;
    Text properties;
    PELMORA_RECORD(GraphInsertNode, id, label, properties)
};
struct GraphInsertEdge {
    uint64_t from_id = 0;
    uint64_t to_id = 0;
    Text label;
    // An edge built without a weight counts as 1.
    float weight = 1.0f;
    Text properties;
    PELMORA_RECORD(GraphInsertEdge, from_id, to_id, label, weight, properties)
};
struct GraphTraverse {
    uint64_t start_id = 0;
    TraverseDirection direction = TraverseDirection::Outgoing;
    std::optional<Text> label;
    uint64_t max_depth = 0;
    std::optional<WhereExpr> where_clause;
    PELMORA_RECORD(GraphTraverse, start_id, direction, label, max_depth, where_clause)
};
struct WithCte {
    // A vector keeps the clauses in order, which matters because in SQL a CTE may read one listed
    // before it.
    std::vector<CteClause> ctes;
    Box<Statement> main_query;
    PELMORA_RECORD(WithCte, ctes, main_query)
};
// Joins exactly two queries, so a longer chain nests another Compound in an operand. The ordering
// and limits held here belong to the combined rows, apart from those an operand holds for itself.
struct Compound {
    Box<Statement> left;
    CompoundOp op = CompoundOp::Union;
    Box<Statement> right;
    std::vector<OrderByClause> order_by;
    std::optional<uint64_t> limit;
    std::optional<uint64_t> offset;
    PELMORA_RECORD(Compound, left, op, right, order_by, limit, offset)
};
struct GraphShortestPath {
    uint64_t start_id = 0;
    uint64_t end_id = 0;
    PELMORA_RECORD(GraphShortestPath, start_id, end_id)
};
// Describes one source, one relationship and one target; a longer path has no place in this node.
struct GraphMatch {
    Text source_var;
    std::optional<Text> source_label;
    std::optional<Text> rel_var;
    std::optional<Text> rel_label;
    Text target_var;
    std::optional<Text> target_label;
    std::optional<WhereExpr> where_clause;
    TextList return_items;
    PELMORA_RECORD(GraphMatch, source_var, source_label, rel_var, rel_label, target_var, target_label, where_clause,
                   return_items)
};
struct Update {
    Text table;
    // Literal right sides go here and expression texts into `assignment_exprs`. To find all
    // columns an UPDATE sets, read both lists.
    std::vector<Assignment> assignments;
    std::vector<TextPair> assignment_exprs;
    std::optional<WhereExpr> where_clause;
    std::optional<TextList> returning;
    PELMORA_RECORD(Update, table, assignments, assignment_exprs, where_clause, returning)
};
struct Delete {
    Text table;
    // Without a condition the statement covers every row, so an empty optional must not be
    // mistaken for "nothing to delete".
    std::optional<WhereExpr> where_clause;
    std::optional<TextList> returning;
    PELMORA_RECORD(Delete, table, where_clause, returning)
};
// The transaction statements have no fields; the alternative held by the variant says everything.
struct BeginTransaction { PELMORA_UNIT(BeginTransaction) };
struct CommitTransaction { PELMORA_UNIT(CommitTransaction) };
struct RollbackTransaction { PELMORA_UNIT(RollbackTransaction) };
struct CreateIndex {
    Text name;
    bool if_not_exists = false;
    Text table;
    Text column;
    TextList columns;
    bool unique = false;
    std::optional<WhereExpr> where_clause;
    std::optional<Text> predicate_sql;
    PELMORA_RECORD(CreateIndex, name, if_not_exists, table, column, columns, unique, where_clause, predicate_sql)
};
struct Explain {
    Box<Statement> statement;
    // Tells EXPLAIN QUERY PLAN from plain EXPLAIN, which would otherwise give the same tree.
    bool query_plan = false;
    PELMORA_RECORD(Explain, statement, query_plan)
};
struct Vacuum {
    std::optional<Text> into;
    PELMORA_RECORD(Vacuum, into)
};
struct DropTable {
    Text table;
    bool if_exists = false;
    PELMORA_RECORD(DropTable, table, if_exists)
};
struct AlterTableAddColumn {
    Text table;
    // The full column type of CREATE TABLE, so a default, check or reference on the added column
    // is carried along.
    ColumnDef column;
    PELMORA_RECORD(AlterTableAddColumn, table, column)
};
struct AlterTableRenameTable {
    Text table;
    Text new_name;
    PELMORA_RECORD(AlterTableRenameTable, table, new_name)
};
struct AlterTableRenameColumn {
    Text table;
    Text old_name;
    Text new_name;
    PELMORA_RECORD(AlterTableRenameColumn, table, old_name, new_name)
};
struct AlterTableDropColumn {
    Text table;
    Text column;
    PELMORA_RECORD(AlterTableDropColumn, table, column)
};
struct Savepoint {
    Text name;
    PELMORA_RECORD(Savepoint, name)
};
struct RollbackToSavepoint {
    Text name;
    PELMORA_RECORD(RollbackToSavepoint, name)
};
struct ReleaseSavepoint {
    Text name;
    PELMORA_RECORD(ReleaseSavepoint, name)
};
// Holds the query as a text and as a tree, and both take part in equality. Code that rewrites one
// must keep the other in step.
struct CreateView {
    Text name;
    bool if_not_exists = false;
    Text query_sql;
    Box<Statement> query;
    PELMORA_RECORD(CreateView, name, if_not_exists, query_sql, query)
};
struct DropView {
    Text name;
    bool if_exists = false;
    PELMORA_RECORD(DropView, name, if_exists)
};
struct DropIndex {
    Text name;
    bool if_exists = false;
    PELMORA_RECORD(DropIndex, name, if_exists)
};
struct Analyze {
    std::optional<Text> table;
    PELMORA_RECORD(Analyze, table)
};
struct GraphAlgorithm {
    Text algorithm;
    // Iteration order is unspecified and a key occurs once, so neither the written order nor a
    // repeated option can be recovered.
    std::unordered_map<std::string, std::string> options;
    PELMORA_RECORD(GraphAlgorithm, algorithm, options)
};
struct CreateTrigger {
    Text name;
    bool if_not_exists = false;
    Text table;
    TriggerTiming timing = TriggerTiming::Before;
    TriggerEvent event = TriggerEvent::Insert;
    // The WHEN condition and the body stay texts, so names inside them are not reached by walking
    // the tree.
    std::optional<Text> when_sql;
    Text body_sql;
    PELMORA_RECORD(CreateTrigger, name, if_not_exists, table, timing, event, when_sql, body_sql)
};
struct DropTrigger {
    Text name;
    bool if_exists = false;
    PELMORA_RECORD(DropTrigger, name, if_exists)
};
struct Raise {
    Text action;
    Text message;
    PELMORA_RECORD(Raise, action, message)
};
struct Pragma {
    Text key;
    std::optional<Text> value;
    PELMORA_RECORD(Pragma, key, value)
};
struct ExternalScan {
    Text func;
    Text path;
    std::optional<Text> arg;
    PELMORA_RECORD(ExternalScan, func, path, arg)
};
struct CopyFrom {
    Text table;
    Text source;
    std::optional<Text> format;
    // Pairs in a vector, unlike the map in GraphAlgorithm: order and repeated keys are kept, and a
    // lookup has to scan.
    std::vector<TextPair> options;
    PELMORA_RECORD(CopyFrom, table, source, format, options)
};
// The source can be a table or a query. The type does not prevent both or neither from being set,
// so test each optional before using it.
struct CopyTo {
    std::optional<Text> source_table;
    std::optional<Box<Statement>> source_query;
    Text dest;
    std::optional<Text> format;
    std::optional<Text> partition_by;
    PELMORA_RECORD(CopyTo, source_table, source_query, dest, format, partition_by)
};
}  // namespace stmt

// The name a query reads a FROM or JOIN table under: its kept alias, else the table's name
// as written.
[[nodiscard]] inline const Text& from_qualifier(const stmt::Select& s) {
    // FROM orders AS o usually folds the alias, giving orders; if o had to be kept, it gives o.
    // The result refers into `s` and must not outlive it.
    return s.table_alias.empty() ? s.table : s.table_alias.name;
}
// With FROM orders a JOIN orders b both aliases are kept, so from_qualifier gives a and this gives
// b.
[[nodiscard]] inline const Text& join_qualifier(const JoinClause& j) { return j.alias.empty() ? j.table : j.alias.name; }

// One parsed statement of whichever type, also used for each nested subquery through Box.
struct Statement {
    using Variant = std::variant<
        stmt::CreateTable, stmt::Insert, stmt::InsertMany, stmt::Select, stmt::VectorSearch, stmt::GraphInsertNode,
        stmt::GraphInsertEdge, stmt::GraphTraverse, stmt::WithCte, stmt::Compound, stmt::GraphShortestPath,
        stmt::GraphMatch, stmt::Update, stmt::Delete, stmt::BeginTransaction, stmt::CommitTransaction,
        stmt::RollbackTransaction, stmt::CreateIndex, stmt::Explain, stmt::Vacuum, stmt::DropTable,
        stmt::AlterTableAddColumn, stmt::AlterTableRenameTable, stmt::AlterTableRenameColumn,
        stmt::AlterTableDropColumn, stmt::Savepoint, stmt::RollbackToSavepoint, stmt::ReleaseSavepoint,
        stmt::CreateView, stmt::DropView, stmt::DropIndex, stmt::Analyze, stmt::GraphAlgorithm, stmt::CreateTrigger,
        stmt::DropTrigger, stmt::Raise, stmt::Pragma, stmt::ExternalScan, stmt::CopyFrom, stmt::CopyTo>;
    Variant v;

    // Holds a CreateTable with an empty name, the first alternative, so a default-constructed
    // Statement cannot be told from a real one by a special "empty" state.
    Statement() = default;
    // An rvalue node is moved in and an lvalue is copied, with everything below it.
    template <typename T>
        requires kIsAlternative<std::decay_t<T>, Variant>
    Statement(T&& x) : v(std::forward<T>(x)) {}
    // As for WhereExpr: defined once, in statement.cpp.
    Statement(const Statement&);
    // Being noexcept lets a std::vector<Statement> move its elements when it grows; otherwise it
    // would deep-copy each tree.
    Statement(Statement&&) noexcept;
    Statement& operator=(const Statement&);
    Statement& operator=(Statement&&) noexcept;
    ~Statement();

    // CreateTable is 0, Insert 1 and Select 3. Adding an alternative anywhere but at the end
    // shifts the index of those after it.
    [[nodiscard]] size_t index() const { return v.index(); }
    template <typename T> [[nodiscard]] bool is() const { return std::holds_alternative<T>(v); }
    template <typename T> [[nodiscard]] const T& as() const { return std::get<T>(v); }
    template <typename T> [[nodiscard]] T& as() { return std::get<T>(v); }

    void debug_into(std::string& out) const;
    bool tree_equals(const Statement& o) const;
    [[nodiscard]] std::string debug() const { return tree_debug_text(*this); }
    friend bool operator==(const Statement& a, const Statement& b) { return a.tree_equals(b); }
};

// First column named `name`, ASCII case-insensitive; nullptr when none.
[[nodiscard]] const ColumnDef* column_def_by_name(const std::vector<ColumnDef>& cols, std::string_view name);

}  // namespace pelmora
