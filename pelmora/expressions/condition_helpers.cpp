/*
 * Derives access-path facts from a WHERE and takes condition trees apart by static inspection; no
 * row is read here. Key ranges, equality constants and the partial-index test go through
 * walk_and_chain, so they rest on conjuncts that must all hold. The splits flatten the And chain
 * of a ConditionTree, classify each conjunct and conjoin the groups again in their old order. Both
 * sides resolve names as text against table definitions, where a name that does not resolve gives
 * none or false. Nothing is kept between calls.
 */
#include "pelmora/expressions/condition_helpers.h"

#include <cmath>
#include <cstdio>

#include "pelmora/expressions/expression_text.h"
#include "pelmora/state/text_scan.h"
#include "pelmora/expressions/value_helpers.h"
#include "pelmora/sql/lexer.h"
#include "pelmora/sql/parser.h"
#include "platform/unicode.h"

namespace pelmora {

using exec_text::ieq;
using exec_text::trim;

namespace {

// Hands f each non-And node, left subtree first. An Or arrives whole, because neither of its
// branches has to hold: a = 1 AND (b = 2 OR c = 3) makes two calls.
template <typename F>
void walk_and_chain(const WhereExpr& w, F&& f) {
    if (w.is<where::And>()) {
        walk_and_chain(*w.as<where::And>().left, f);
        walk_and_chain(*w.as<where::And>().right, f);
    } else {
        f(w);
    }
}

// Literal equality of the partial-index rule: same variant; NULL matches NULL; reals by ==.
bool literal_eq(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    if (a.is_null()) return true;
    return a.eq(b);
}

// This is a match of form, not of implication: a predicate conjunct a > 5 finds no partner in a
// query's a > 10, although the query's rows all satisfy it.
bool conjunct_matches(const WhereExpr& pred, const WhereExpr& w) {
    if (pred.is<where::Condition>() && w.is<where::Condition>()) {
        const auto& p = pred.as<where::Condition>().cond;
        const auto& q = w.as<where::Condition>().cond;
        return ieq(p.column, q.column) && p.op == q.op && literal_eq(p.value, q.value);
    }
    // Past this line neither side is a plain comparison, so structural equality decides.
    if (pred.is<where::Condition>() || w.is<where::Condition>()) return false;
    return pred.tree_equals(w);
}

// Screens out JSON paths, calls and spaced expressions before a column lookup. A text such as a+b
// passes and is left for the lookup to reject.
bool plain_reference_text(std::string_view t) {
    return t.find("->") == std::string_view::npos && t.find('(') == std::string_view::npos &&
           t.find(' ') == std::string_view::npos;
}

}  // namespace

// Bounds are inclusive and can only tighten: id > 5 AND id <= 9 AND id > 7 gives lower 8, upper 9.
// Non-Integer literals and other operators are skipped, so the range may admit more keys than the
// WHERE does. Bounds already in r are kept and narrowed.
void collect_integer_bounds(const WhereExpr& where, std::string_view column, IntegerKeyRange& r) {
    walk_and_chain(where, [&](const WhereExpr& w) {
        if (!w.is<where::Condition>()) return;
        const auto& c = w.as<where::Condition>().cond;
        if (!ieq(c.column, column) || c.value.kind() != Value::Kind::Integer) return;
        int64_t v = c.value.as_integer();
        auto lower = [&](int64_t x) { r.lower = r.lower ? std::max(*r.lower, x) : x; };
        auto upper = [&](int64_t x) { r.upper = r.upper ? std::min(*r.upper, x) : x; };
        switch (c.op) {
            // Contradictory equalities cross the bounds without setting empty: id = 3 AND id = 5
            // leaves lower 5, upper 3.
            case CompareOp::Equals: r.used = true; lower(v); upper(v); break;
            case CompareOp::GreaterThan:
                r.used = true;
                // v + 1 would overflow here, and no int64 lies above the maximum, so the range is
                // marked empty instead.
                if (v == INT64_MAX) r.empty = true;
                else lower(v + 1);
                break;
            case CompareOp::LessThan:
                r.used = true;
                // The mirror case: nothing lies below the minimum, and v - 1 would overflow.
                if (v == INT64_MIN) r.empty = true;
                else upper(v - 1);
                break;
            case CompareOp::GreaterOrEqual: r.used = true; lower(v); break;
            case CompareOp::LessOrEqual: r.used = true; upper(v); break;
            default: break;
        }
    });
}

IntegerKeyRange integer_key_range(const WhereExpr& where, std::string_view column) {
    IntegerKeyRange r;
    collect_integer_bounds(where, column, r);
    // The flag is turned into crossed bounds, so a caller sees emptiness in one way, as lower
    // above upper. Contradictory conjuncts already look like that: id > 9 AND id < 5 returns 10
    // and 4.
    if (r.empty) return IntegerKeyRange{1, 0, true, false};
    return r;
}

// Keys are folded with platform::to_lower, so a lookup has to fold its name the same way, as
// equality_values_for_columns does. a = 1 AND a = 2 leaves just 2, so the map does not stand in
// for the WHERE.
void collect_equality_constants(const WhereExpr& where, EqualityMap& map) {
    walk_and_chain(where, [&](const WhereExpr& w) {
        if (!w.is<where::Condition>()) return;
        const auto& c = w.as<where::Condition>().cond;
        if (c.op == CompareOp::Equals) map[platform::to_lower(c.column)] = c.value;
    });
}

// Gives one value per name, in the order of names. A column without an equality yields NULL, which
// looks the same as a column compared with a NULL literal.
std::vector<Value> equality_values_for_columns(const std::vector<std::string>& names, const EqualityMap& map) {
    std::vector<Value> out;
    out.reserve(names.size());
    for (const auto& n : names) {
        auto it = map.find(platform::to_lower(n));
        out.push_back(it == map.end() ? Value::null() : it->second);
    }
    return out;
}

// Or groups, IN lists and subqueries are left out, so a row that meets all the returned conditions
// may still fail the WHERE.
std::vector<WhereCondition> collect_simple_conditions(const WhereExpr& where) {
    std::vector<WhereCondition> out;
    walk_and_chain(where, [&](const WhereExpr& w) {
        if (w.is<where::Condition>()) out.push_back(w.as<where::Condition>().cond);
    });
    return out;
}

// Each doubt answers false: passing over the index costs speed, while using one that lacks needed
// rows would lose results.
bool partial_index_applies(const IndexDef& index, const WhereExpr* where) {
    if (!index.predicate_sql) return true;
    if (!where) return false;
    auto toks = tokenize_sql(*index.predicate_sql);
    if (!toks || toks->empty()) return false;
    size_t pos = 0;
    auto pred = parse_condition(*toks, pos);
    // The parse has to consume all tokens, or the test would run on just a leading part of the
    // predicate.
    if (!pred || pos != toks->size()) return false;
    // Whole-tree equality accepts a predicate of any shape at once. Otherwise order and extra
    // query conjuncts do not matter: a = 1 AND b = 2 is served by b = 2 AND c = 3 AND a = 1.
    if (pred->tree_equals(*where)) return true;
    std::vector<const WhereExpr*> pc, wc;
    walk_and_chain(*pred, [&](const WhereExpr& w) { pc.push_back(&w); });
    walk_and_chain(*where, [&](const WhereExpr& w) { wc.push_back(&w); });
    for (const WhereExpr* p : pc) {
        bool found = false;
        for (const WhereExpr* w : wc)
            if (conjunct_matches(*p, *w)) { found = true; break; }
        if (!found) return false;
    }
    return true;
}

// Returns the leftmost MATCH pattern on the column. Unlike walk_and_chain it also descends into
// Or, so a matching row need not satisfy the pattern found. Names are compared as whole texts, so
// t.body is not found under body.
std::optional<std::string> find_column_condition(const WhereExpr& w, std::string_view column) {
    if (w.is<where::And>()) {
        if (auto r = find_column_condition(*w.as<where::And>().left, column)) return r;
        return find_column_condition(*w.as<where::And>().right, column);
    }
    if (w.is<where::Or>()) {
        if (auto r = find_column_condition(*w.as<where::Or>().left, column)) return r;
        return find_column_condition(*w.as<where::Or>().right, column);
    }
    if (w.is<where::Condition>()) {
        const auto& c = w.as<where::Condition>().cond;
        if (c.op == CompareOp::Match && ieq(c.column, column) && c.value.kind() == Value::Kind::Text)
            return c.value.as_text();
    }
    return std::nullopt;
}

// Builds a comparison key, not SQL to run: for table t, both LOWER( T.Name ) and lower(name) give
// the same text. If the text cannot be tokenized, the table qualifier stays and just case and
// white space are normalized.
std::string normalize_index_expression(std::string_view expr, std::string_view table) {
    std::string_view stripped = trim(strip_outer_parens(expr));
    std::string text(stripped);
    if (auto toks = tokenize_sql(stripped)) {
        std::vector<Token> kept;
        const auto& t = *toks;
        for (size_t i = 0; i < t.size(); ++i) {
            if (t[i].is(Tok::Ident) && ieq(t[i].text(), table) && i + 1 < t.size() && t[i + 1].is(Tok::Dot)) {
                // Together with the loop's own increment this skips both the table name and its
                // dot.
                ++i;
                continue;
            }
            kept.push_back(t[i]);
        }
        text = tokens_to_text(kept);
    }
    std::string out;
    size_t p = 0;
    while (p < text.size()) {
        size_t start = p;
        char32_t cp = platform::decode_utf8(text, p);
        if (platform::is_white_space(cp)) continue;
        // Only ASCII is folded; other characters are copied as their original bytes, from start to
        // the position decode_utf8 moved p to.
        if (cp < 0x80) out += exec_text::lower(static_cast<char>(cp));
        else out.append(text, start, p - start);
    }
    return out;
}

// The qualifier is not checked, so x.id finds id whatever x is; resolve_table_column is the strict
// form. The first column that fits either the full name or the part after the first dot wins.
std::optional<size_t> match_dotted_column(const std::vector<ColumnDef>& columns, std::string_view name) {
    std::string_view after = name;
    bool dotted = false;
    if (auto p = name.find('.'); p != std::string_view::npos) {
        after = name.substr(p + 1);
        dotted = true;
    }
    for (size_t i = 0; i < columns.size(); ++i)
        if (ieq(columns[i].name, name) || (dotted && ieq(columns[i].name, after))) return i;
    return std::nullopt;
}

// A qualified name resolves only when its qualifier is this table: u.id gives none for table t
// even if t has an id.
std::optional<size_t> resolve_table_column(const TableDef& table, std::string_view name) {
    std::string_view t = trim(name);
    if (!plain_reference_text(t)) return std::nullopt;
    if (auto p = t.find('.'); p != std::string_view::npos) {
        if (!ieq(t.substr(0, p), table.name)) return std::nullopt;
        return find_table_column(table, t.substr(p + 1));
    }
    return find_table_column(table, t);
}

// With users(id, name) and orders(id, total), total gives 1, users.id gives 0 and a bare id gives
// none. The scan goes on after a hit to notice such a second owner.
std::optional<size_t> column_table_index(std::string_view name, const std::vector<TableDef>& tables) {
    std::string_view t = trim(name);
    if (!plain_reference_text(t)) return std::nullopt;
    std::optional<size_t> found;
    for (size_t i = 0; i < tables.size(); ++i) {
        bool hit;
        if (auto p = t.find('.'); p != std::string_view::npos)
            hit = ieq(t.substr(0, p), tables[i].name) && find_table_column(tables[i], t.substr(p + 1)).has_value();
        else
            hit = find_table_column(tables[i], t).has_value();
        if (hit) {
            if (found) return std::nullopt;  // ambiguous
            found = i;
        }
    }
    return found;
}

// Marks are made as names resolve and are not undone, so after a false result the bitmap may be
// partly filled. It has to be sized to the table's columns beforehand, since a position past its
// end counts as unresolved.
bool condition_references_columns(const ConditionTree& c, const TableDef& table, std::vector<bool>& used) {
    auto mark = [&](std::string_view name) {
        auto p = resolve_table_column(table, name);
        if (!p || *p >= used.size()) return false;
        used[*p] = true;
        return true;
    };
    auto mark_all = [&](const std::vector<std::string>& names) {
        for (const auto& n : names)
            if (!mark(n)) return false;
        return true;
    };
    return std::visit(
        [&](const auto& n) -> bool {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, cond::Compare> || std::is_same_v<T, cond::InList> ||
                          std::is_same_v<T, cond::InSet>) {
                return mark(n.column);
            } else if constexpr (std::is_same_v<T, cond::ColumnCompare>) {
                return mark(n.left) && mark(n.right);
            } else if constexpr (std::is_same_v<T, cond::And> || std::is_same_v<T, cond::Or>) {
                return condition_references_columns(*n.left, table, used) &&
                       condition_references_columns(*n.right, table, used);
            } else if constexpr (std::is_same_v<T, cond::Constant>) {
                return true;
            } else if constexpr (std::is_same_v<T, cond::CorrelatedExists>) {
                // A correlated subquery reads this row through its outer references, so those are
                // what must resolve.
                return mark_all(n.outer_refs);
            } else if constexpr (std::is_same_v<T, cond::CorrelatedIn>) {
                return mark(n.column) && mark_all(n.outer_refs);
            } else {
                // This branch is the scalar comparison, whose left side may be a value instead of
                // a column.
                if (n.column && !mark(*n.column)) return false;
                return mark_all(n.outer_refs);
            }
        },
        c.v);
}

// Sets under an Or or with a negation are left out, because rows outside their keys can still
// match the condition.
std::vector<std::pair<std::string, SharedKeySet>> collect_in_set_conditions(const ConditionTree& c) {
    std::vector<std::pair<std::string, SharedKeySet>> out;
    for (const auto& conj : flatten_and_chain(c))
        if (conj.is<cond::InSet>() && !conj.as<cond::InSet>().negated)
            out.emplace_back(conj.as<cond::InSet>().column, conj.as<cond::InSet>().set);
    return out;
}

// Returns a rebuilt copy and leaves the input as it is. Or branches are rewritten too: with truth
// true, body MATCH 'x' OR id = 3 becomes TRUE OR id = 3. The pattern is not looked at, so each
// MATCH on the column gets the same answer.
ConditionTree replace_column_conditions(const ConditionTree& c, std::string_view column, bool truth) {
    if (c.is<cond::And>())
        return ConditionTree::both(replace_column_conditions(*c.as<cond::And>().left, column, truth),
                                   replace_column_conditions(*c.as<cond::And>().right, column, truth));
    if (c.is<cond::Or>())
        return ConditionTree::either(replace_column_conditions(*c.as<cond::Or>().left, column, truth),
                                     replace_column_conditions(*c.as<cond::Or>().right, column, truth));
    if (c.is<cond::Compare>() && c.as<cond::Compare>().op == CompareOp::Match && ieq(c.as<cond::Compare>().column, column))
        return ConditionTree::constant(truth);
    return c;
}

bool condition_has_subquery(const ConditionTree& c) {
    if (c.is<cond::And>())
        return condition_has_subquery(*c.as<cond::And>().left) || condition_has_subquery(*c.as<cond::And>().right);
    if (c.is<cond::Or>())
        return condition_has_subquery(*c.as<cond::Or>().left) || condition_has_subquery(*c.as<cond::Or>().right);
    return c.is<cond::CorrelatedExists>() || c.is<cond::CorrelatedIn>() || c.is<cond::CorrelatedScalarCompare>();
}

// An Or with a subquery in one branch goes to the subquery side whole, since its branches cannot
// be decided apart. A side without conjuncts is none.
SubquerySplit split_subquery_conjuncts(const ConditionTree& c) {
    std::vector<ConditionTree> plain, sub;
    for (auto& conj : flatten_and_chain(c)) (condition_has_subquery(conj) ? sub : plain).push_back(std::move(conj));
    return {conjoin_conditions(std::move(plain)), conjoin_conditions(std::move(sub))};
}

// Gives the one table whose columns decide the condition, or none when it spans tables or a name
// is ambiguous or unknown.
std::optional<size_t> condition_table(const ConditionTree& c, const std::vector<TableDef>& tables) {
    return std::visit(
        [&](const auto& n) -> std::optional<size_t> {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, cond::Compare> || std::is_same_v<T, cond::InList> ||
                          std::is_same_v<T, cond::InSet>) {
                return column_table_index(n.column, tables);
            } else if constexpr (std::is_same_v<T, cond::ColumnCompare>) {
                auto a = column_table_index(n.left, tables);
                auto b = column_table_index(n.right, tables);
                if (a && b && *a == *b) return a;
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, cond::And> || std::is_same_v<T, cond::Or>) {
                auto a = condition_table(*n.left, tables);
                auto b = condition_table(*n.right, tables);
                if (a && b && *a == *b) return a;
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, cond::Constant>) {
                // A constant reads no table and is assigned to the first. Combined with a
                // condition on another table it therefore gives none.
                return size_t{0};
            } else {
                return std::nullopt;
            }
        },
        c.v);
}

// Moves a conjunct ahead of the joins only where filtering early gives the same rows as filtering
// the joined result; the rest stays in residual.
TableSplit split_condition_by_table(const ConditionTree& c, const std::vector<TableDef>& tables,
                                    const std::vector<JoinClause>& joins) {
    TableSplit out;
    out.per_join.resize(joins.size());
    for (const auto& j : joins) {
        // These joins can add rows with NULLs for the tables on the left, so even a filter on the
        // first table has to wait. per_join keeps its full length, with each entry none.
        if (j.join_type == JoinType::Right || j.join_type == JoinType::Full) {
            out.residual = c;
            return out;
        }
    }
    std::vector<ConditionTree> first, residual;
    std::vector<std::vector<ConditionTree>> per(joins.size());
    for (auto& conj : flatten_and_chain(c)) {
        auto owner = condition_table(conj, tables);
        if (!owner) {
            residual.push_back(std::move(conj));
        } else if (*owner == 0) {
            first.push_back(std::move(conj));
        } else {
            // Table 0 is the FROM table, so table n is brought in by join n - 1.
            size_t k = *owner - 1;
            bool inner_up_to = k < joins.size();
            // Each join up to the table's own has to be Inner or Cross. In a LEFT JOIN b JOIN c, a
            // conjunct on c has k = 1, meets the left join at i = 0 and goes to residual.
            for (size_t i = 0; inner_up_to && i <= k; ++i) {
                const auto& j = joins[i];
                bool inner = (j.join_type == JoinType::Inner && !j.is_left) || j.join_type == JoinType::Cross;
                if (!inner) inner_up_to = false;
            }
            (inner_up_to ? per[k] : residual).push_back(std::move(conj));
        }
    }
    out.first = conjoin_conditions(std::move(first));
    for (size_t i = 0; i < per.size(); ++i) out.per_join[i] = conjoin_conditions(std::move(per[i]));
    out.residual = conjoin_conditions(std::move(residual));
    return out;
}

// A text test, not a parse: true means an item may hold a subquery, false that none has a
// parenthesis together with SELECT in any case.
bool has_subquery_item(const std::vector<std::string>& items) {
    for (const auto& it : items)
        if (it.find('(') != std::string::npos && exec_text::upper_copy(it).find("SELECT") != std::string::npos)
            return true;
    return false;
}

// The cast makes the argument fit %llu where uint64_t is another type. snprintf cuts an overlong
// text at the buffer's end.
std::string format_plan_cost(double startup, double total, uint64_t rows) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "(cost=%.2f..%.2f rows=%llu)", startup, total, static_cast<unsigned long long>(rows));
    return buf;
}

}  // namespace pelmora
