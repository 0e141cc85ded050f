// CHECK and UNIQUE constraints of a row about to be stored.
#include <fmt/format.h>

#include <algorithm>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/index_bucket.h"
#include "pelmora/expressions/condition_eval.h"
#include "pelmora/expressions/expression_eval.h"
#include "pelmora/expressions/literal_conversion.h"
#include "pelmora/writes/row_writes.h"
#include "pelmora/query/scans.h"

namespace pelmora {

namespace {

TriState tri_of(bool b) { return b ? TriState::True : TriState::False; }

// False outranks Unknown: a NULL comparison AND a false one is False, so the check fails, whereas
// Unknown would let the row through.
TriState tri_and(TriState a, TriState b) {
    if (a == TriState::False || b == TriState::False) return TriState::False;
    if (a == TriState::Unknown || b == TriState::Unknown) return TriState::Unknown;
    return TriState::True;
}

// True outranks Unknown, so one side that holds is enough even when the other compares with NULL.
TriState tri_or(TriState a, TriState b) {
    if (a == TriState::True || b == TriState::True) return TriState::True;
    if (a == TriState::Unknown || b == TriState::Unknown) return TriState::Unknown;
    return TriState::False;
}

// An operand of a CHECK: a literal, a column of the row, else an expression over it. An
// evaluation error or a name the row lacks fails the check instead of passing it.
DbResult<Value> check_operand(const Row& row, std::string_view text, const FunctionRegistry* registry) {
    // The order settles what a text means: a literal wins over a column, and a column over an
    // expression. Only text that is neither of the first two reaches the evaluator.
    if (auto lit = condition_literal(text)) return std::move(*lit);
    if (auto v = row_value_by_reference(row, text)) return std::move(*v);
    auto e = eval_expression(row, text, registry);
    if (!e) return std::unexpected(e.error());
    if (*e) return std::move(**e);
    return std::unexpected(DbError::column_not_found(std::string(text)));
}

// Walks the condition tree and answers in three values, so that NULL can be told apart from a
// failed comparison. Both sides of AND and OR are evaluated even if the first already decides the
// result, so an error on the right is reported whatever the left gives.
DbResult<TriState> check_tristate(const Row& row, const WhereExpr& w, const FunctionRegistry* registry) {
    if (w.is<where::And>() || w.is<where::Or>()) {
        const bool is_and = w.is<where::And>();
        const WhereExpr& l = is_and ? *w.as<where::And>().left : *w.as<where::Or>().left;
        const WhereExpr& r = is_and ? *w.as<where::And>().right : *w.as<where::Or>().right;
        auto a = check_tristate(row, l, registry);
        if (!a) return a;
        auto b = check_tristate(row, r, registry);
        if (!b) return b;
        return is_and ? tri_and(*a, *b) : tri_or(*a, *b);
    }
    if (w.is<where::Condition>()) {
        const auto& c = w.as<where::Condition>().cond;
        auto v = check_operand(row, c.column, registry);
        if (!v) return std::unexpected(v.error());
        // The two null tests come before the Unknown rule below, because they must give True or
        // False for a NULL operand too.
        if (c.op == CompareOp::IsNull) return tri_of(v->is_null());
        if (c.op == CompareOp::IsNotNull) return tri_of(!v->is_null());
        if (v->is_null() || c.value.is_null()) return TriState::Unknown;
        Value lit = literal_for_stored(*v, c.value);
        return tri_of(compare_with_operator(*v, c.op, lit));
    }
    if (w.is<where::ColumnComparison>()) {
        const auto& c = w.as<where::ColumnComparison>();
        auto l = check_operand(row, c.left_col, registry);
        if (!l) return std::unexpected(l.error());
        auto r = check_operand(row, c.right_col, registry);
        if (!r) return std::unexpected(r.error());
        // IS NULL and IS NOT NULL are answered ahead of the null rule here as well; after it they
        // could never see a NULL on the left.
        if (c.op == CompareOp::IsNull || c.op == CompareOp::IsNotNull)
            return tri_of(compare_with_operator(*l, c.op, *r));
        if (l->is_null() || r->is_null()) return TriState::Unknown;
        Value lit = literal_for_stored(*l, *r);
        return tri_of(compare_with_operator(*l, c.op, lit));
    }
    if (w.is<where::InList>()) {
        const auto& n = w.as<where::InList>();
        auto v = check_operand(row, n.column, registry);
        if (!v) return std::unexpected(v.error());
        // Leaves before `negated` is applied, so a NULL operand is Unknown for both IN and NOT IN.
        if (v->is_null()) return TriState::Unknown;
        const bool member = value_in_list(*v, n.values);
        return tri_of(n.negated ? !member : member);
    }
    // Subqueries do not belong in a CHECK; the parser's form passes them.
    return TriState::True;
}

}  // namespace

// Looks at the same two sources check_constraints gathers from, the table's own list and the
// columns' check_expr; a new source has to be added to both.
bool has_check_constraints(const TableDef& table) {
    if (!table.check_constraints.empty()) return true;
    return std::any_of(table.columns.begin(), table.columns.end(), [](const ColumnDef& c) { return c.check_expr.has_value(); });
}

// Gathers the column checks first, then the table's, and stops at the first that errors or is
// False. Unknown passes: CHECK (price > 0) accepts a row whose price is NULL.
DbResult<void> check_constraints(EngineState& state, const TableDef& table, const Row& row) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& c : table.columns)
        if (c.check_expr) entries.emplace_back(c.name, *c.check_expr);
    for (const auto& c : table.check_constraints) entries.emplace_back(c.name ? *c.name : "CHECK", c.expr_sql);
    for (const auto& [label, text] : entries) {
        auto where = parse_expression_cached(state, text);
        if (!where) return std::unexpected(where.error());
        auto t = check_tristate(row, *where, state.functions.get());
        if (!t) return std::unexpected(t.error());
        if (*t == TriState::False)
            return std::unexpected(
                DbError::constraint(fmt::format("CHECK constraint failed ({}) on {}: {}", label, table.name, text)));
    }
    return {};
}

namespace {

std::string join(const std::vector<std::string>& names, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += sep;
        out += names[i];
    }
    return out;
}

}  // namespace

// Looks for a stored row with the same values in `columns` by running a single probe over the
// whole table, and returns its row id. The answer is empty when nothing matches, and also when a
// column is NULL or cannot be found, in which case no scan takes place.
DbResult<std::optional<uint64_t>> find_unique_holder(Pager& pager, const TableDef& table, const Row& row,
                                                     const std::vector<std::string>& columns) {
    UniqueProbe probe;
    probe.columns = columns;
    std::vector<Value> key;
    for (const auto& name : columns) {
        auto v = row_value_by_reference(row, name);
        if (!v || v->is_null()) return std::nullopt;  // NULL is unlike every value
        key.push_back(std::move(*v));
        size_t pos = 0;
        while (pos < table.columns.size() && !ascii_name_eq(table.columns[pos].name, name)) ++pos;
        if (pos == table.columns.size()) return std::nullopt;
        probe.positions.push_back(pos);
    }
    probe.key = std::move(key);
    const std::vector<UniqueProbe> probes{std::move(probe)};
    std::vector<Value> scratch;
    std::optional<std::string> slot;
    std::optional<uint64_t> holder;
    // The leading nullopt exempts no row, unlike the check below. The callback reports the match
    // through the pointer to `holder`, which stays empty if the scan finds none.
    auto cb = unique_conflict_cb(std::nullopt, table.name, probes, scratch, slot, &holder);
    if (auto r = btree_scan_all(pager, table.root_page, cb); !r) return std::unexpected(r.error());
    return holder;
}

namespace {

// The declared unique groups that no tree of their own keeps unique.
std::vector<std::vector<std::string>> unique_groups(const TableDef& table) {
    // Each group is a list of column names whose combined values may occur once. A UNIQUE column
    // a, UNIQUE (b, c) and a primary key (d, e) give {a}, {b, c} and {d, e}.
    std::vector<std::vector<std::string>> groups;
    for (const auto& c : table.columns)
        if (c.unique) groups.push_back({c.name});
    for (const auto& g : table.unique_constraints)
        if (!g.empty()) groups.push_back(g);
    if (table.primary_key_columns.size() >= 2) groups.push_back(table.primary_key_columns);
    // A one-column key that is not the INTEGER row-id key has no tree of its own to keep
    // it unique, so it is a group too.
    if (auto k = row_id_key_column(table); k && table.primary_key_columns.size() < 2) {
        const ColumnDef& kc = table.columns[*k];
        // An INTEGER key is left out because it is the row id itself, and a column also marked
        // unique was already added above.
        if (kc.data_type.kind != DataType::Kind::Integer && !kc.unique) groups.push_back({kc.name});
    }
    return groups;
}

}  // namespace

// Says whether check_unique_constraints could have anything to do for this table. It judges by the
// definitions alone, so true does not mean a given row will need a lookup.
bool has_unique_constraints(const EngineState& state, const TableDef& table) {
    if (state.catalog.table_has_indexes(table.name))
        for (const IndexDef* index : state.catalog.indexes_on_table(table.name))
            if (index->unique) return true;
    return !unique_groups(table).empty();
}

// Unique indexes are tried first, since each needs only a bucket lookup, while the declared groups
// share one pass over the table. An update passes its own row id in skip_row_id so that the
// version being replaced does not count as a duplicate.
DbResult<void> check_unique_constraints(EngineState& state, Pager& pager, const TableDef& table, const Row& row,
                                        std::optional<uint64_t> skip_row_id) {
    // Unique indexes, through their postings.
    if (state.catalog.table_has_indexes(table.name)) {
        for (const IndexDef& index : table_index_defs(state, table.name)) {
            if (!index.unique) continue;
            auto holds = index_predicate_holds(state, pager, index, row);
            if (!holds) return std::unexpected(holds.error());
            // A row outside the index's predicate is not bound by that index, so it cannot
            // conflict through it.
            if (!*holds) continue;
            auto key = index_key_for(row, index.key_terms());
            // A key with a NULL in any term conflicts with nothing, the same rule the declared
            // groups follow below.
            if (!key || !key->all_non_null) continue;
            auto bucket = read_index_bucket(pager, index.root_page, stable_hash_of(key->value));
            if (!bucket) return std::unexpected(bucket.error());
            if (!*bucket) continue;
            // The bucket is reached by hash, which different keys may share, so the postings are
            // looked up again by the key value itself.
            auto ids = (*bucket)->find(key->value);
            if (!ids) continue;
            for (uint64_t id : *ids) {
                if (skip_row_id && id == *skip_row_id) continue;
                return std::unexpected(DbError::constraint(
                    fmt::format("UNIQUE constraint failed: {}.{}", table.name, join(index.key_terms(), ", "))));
            }
        }
    }

    // Declared groups, through one scan of the table.
    const std::vector<std::vector<std::string>> groups = unique_groups(table);

    std::vector<UniqueProbe> probes;
    bool any_active = false;
    for (const auto& g : groups) {
        UniqueProbe p;
        p.columns = g;
        std::vector<Value> key;
        bool active = true;
        for (const auto& name : g) {
            auto v = row_value_by_reference(row, name);
            // One NULL takes the whole group out: under UNIQUE (a, b) a row (1, NULL) may be
            // stored any number of times.
            if (!v || v->is_null()) {
                active = false;
                break;
            }
            key.push_back(std::move(*v));
        }
        if (!active) continue;
        bool resolved = true;
        for (const auto& name : g) {
            size_t pos = table.columns.size();
            for (size_t i = 0; i < table.columns.size(); ++i) {
                if (ascii_name_eq(table.columns[i].name, name)) {
                    pos = i;
                    break;
                }
            }
            if (pos == table.columns.size()) {
                resolved = false;
                break;
            }
            p.positions.push_back(pos);
        }
        if (!resolved) p.positions.clear();
        else any_active = true;
        p.key = std::move(key);
        probes.push_back(std::move(p));
    }
    // Spares the full table scan when no group can conflict, for example when each one has a NULL
    // in this row.
    if (!any_active) return {};
    std::vector<Value> scratch;
    std::optional<std::string> slot;
    auto cb = unique_conflict_cb(skip_row_id, table.name, probes, scratch, slot);
    if (auto r = btree_scan_all(pager, table.root_page, cb); !r) return r;
    // A duplicate is not a failure of the scan: the callback leaves its message in `slot`, so both
    // the scan's result and the slot must be looked at.
    if (slot) return std::unexpected(DbError::constraint(*slot));
    return {};
}

}  // namespace pelmora
