/*
 * Prices sequential, key, index and vector scans from table statistics, and works out how an OR
 * condition can be answered without reading the whole table. plan_access_path and
 * or_branch_row_ids both split the condition with flatten_or_chain and try a branch in the same
 * order: integer key range, composite index, one-term index, IN list. The first only names the
 * path, the second reads the indexes and gathers row ids, so their order and limits have to change
 * together for EXPLAIN to match the execution. One branch without a path makes both give up, since
 * its rows need a full scan.
 */
#include "pelmora/query/planner.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "pelmora/btree/index_bucket.h"
#include "pelmora/expressions/condition_helpers.h"
#include "pelmora/query/query_visitors.h"
#include "pelmora/state/text_scan.h"
#include "platform/unicode.h"

namespace pelmora {

namespace {

using exec_text::ieq;

// Rounds an estimate to a count without an out-of-range cast, which C++ leaves undefined. The test
// is written as !(r > 0) so that NaN also gives 0. As a double the constant below becomes 2^64, so
// only smaller values reach the cast.
uint64_t saturating_count(double x) {
    const double r = std::round(x);
    if (!(r > 0)) return 0;
    if (r >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(r);
}

// Grows with the logarithm of the page count: 10 pages give about 3.32, 16 or more give 4. With no
// pages log2 is minus infinity, which the clamp turns into 1.
double depth_of(const TableStats& s) {
    return std::clamp(std::log2(static_cast<double>(s.page_count)), 1.0, 4.0);
}

const ColumnDef* key_column(const std::vector<ColumnDef>& columns) {
    for (const auto& c : columns)
        if (c.primary_key) return &c;
    return nullptr;
}

bool integer_key(const ColumnDef* key) { return key && key->data_type.kind == DataType::Kind::Integer; }

std::string_view after_first_dot(std::string_view s) {
    auto dot = s.find('.');
    return dot == std::string_view::npos ? s : s.substr(dot + 1);
}

// Subtracting as unsigned keeps the widest range, INT64_MIN to INT64_MAX, from overflowing: it
// gives UINT64_MAX. The result is the distance and not the count, so ids 1 to 65 have a span of
// 64.
uint64_t saturating_span(int64_t lo, int64_t hi) {
    if (hi < lo) return 0;
    return static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
}

// best_composite_index looks for lower-cased index terms among these names, so the map has to hold
// its keys in lower case.
std::vector<std::string> equality_columns(const EqualityMap& map) {
    std::vector<std::string> cols;
    for (const auto& [k, _] : map) cols.push_back(k);
    return cols;
}

}  // namespace

std::string PlanNode::display() const { return format_plan_cost(startup_cost, total_cost, rows); }

double table_selectivity(const TableStats& s, std::string_view column, bool equality) {
    if (s.row_count == 0) return 1.0;
    if (auto it = s.distinct_counts.find(std::string(column)); it != s.distinct_counts.end()) {
        if (!equality) return 0.33;
        if (it->second == 0) return 0.1;
        return std::min(1.0, 1.0 / static_cast<double>(it->second));
    }
    return equality ? 0.1 : 0.33;
}

TableStats stats_or_default(const Catalog& catalog, std::string_view table) {
    if (const TableStats* s = catalog.get_table_stats(table)) return *s;
    return TableStats::create(std::string(table), 100, 10);
}

// The selectivity lowers only the row estimate, since the whole table is read whatever passes.
// With the default costs, 10 pages and 100 rows cost 10 * 0.8 + 100 * 0.01 = 9, and a selectivity
// of 0.1 estimates 10 rows.
PlanNode plan_seq_scan(const CostModel& m, const TableStats& s, double sel) {
    const double rows = static_cast<double>(s.row_count);
    return {0, static_cast<double>(s.page_count) * m.seq_page_cost + rows * m.cpu_tuple_cost,
            std::max<uint64_t>(1, saturating_count(sel * rows))};
}

PlanNode plan_pk_lookup(const CostModel& m, const TableStats& s) {
    const double startup = depth_of(s) * m.random_page_cost;
    return {startup, startup + m.cpu_tuple_cost, 1};
}

// Charges one random page per expected row, so the cost rises with the selectivity. For 100 rows,
// 10 pages, a selectivity of 0.1 and the default costs the total is 0.05 + 1.66 + 10 = 11.71, more
// than the 9 of a sequential scan.
PlanNode plan_index_scan(const CostModel& m, const TableStats& s, std::string_view, std::string_view, double sel) {
    const double startup = depth_of(s) * 0.5;
    const uint64_t r = std::max<uint64_t>(1, saturating_count(static_cast<double>(s.row_count) * sel));
    const double rd = static_cast<double>(r);
    return {startup, rd * m.cpu_index_tuple_cost + startup + rd * m.random_page_cost, r};
}

PlanNode plan_vector_scan(const CostModel& m, const TableStats& s, uint64_t k, uint64_t d, bool hnsw) {
    const double rows = static_cast<double>(s.row_count);
    const uint64_t out = std::min(std::max<uint64_t>(s.row_count, 1), k);
    const double dd = static_cast<double>(d);
    if (hnsw) {
        const double levels = std::max(std::log2(rows), 1.0);
        return {0.5, dd * 0.125 * (levels * 16) * m.vector_distance_cost + 0.5, out};
    }
    return {0, static_cast<double>(s.page_count) * m.seq_page_cost + dd * 0.125 * rows * m.vector_distance_cost, out};
}

// Both (a OR b) OR c and a OR (b OR c) give a, b, c. The pointers lead into the condition tree,
// which has to outlive the list.
void flatten_or_chain(const WhereExpr& w, std::vector<const WhereExpr*>& out) {
    if (w.is<where::Or>()) {
        flatten_or_chain(*w.as<where::Or>().left, out);
        flatten_or_chain(*w.as<where::Or>().right, out);
        return;
    }
    out.push_back(&w);
}

// OR nodes are not entered: a list below an OR need not hold for a matching row, so it cannot
// narrow a search by itself.
void collect_in_list_conjuncts(const WhereExpr& w, std::vector<const where::InList*>& out) {
    if (w.is<where::And>()) {
        collect_in_list_conjuncts(*w.as<where::And>().left, out);
        collect_in_list_conjuncts(*w.as<where::And>().right, out);
    } else if (w.is<where::InList>() && !w.as<where::InList>().negated) {
        out.push_back(&w.as<where::InList>());
    }
}

std::optional<IndexDef> index_for_query_column(const Catalog& catalog, std::string_view table, std::string_view column,
                                               const WhereExpr* where) {
    // Normalised only when a term does not name the column as written: that takes a lexer pass.
    std::optional<std::string> norm;
    auto same_term = [&](const std::string& term) {
        if (ieq(term, column)) return true;
        if (!norm) norm = normalize_index_expression(column, table);
        return normalize_index_expression(term, table) == *norm;
    };
    std::optional<IndexDef> partial;
    for (const IndexDef* ix : catalog.indexes_on_table(table)) {
        // A composite index keys its rows by all its terms; a value of its first one finds nothing.
        if (ix->columns.size() >= 2) continue;
        if (!same_term(ix->column)) continue;
        // An index whose predicate the condition does not imply may lack rows that match.
        if (!partial_index_applies(*ix, where)) continue;
        if (!ix->predicate_sql) return *ix;
        if (!partial) partial = *ix;
    }
    return partial;
}

// Each term needs an equality because entries are filed under a hash of the whole key: with an
// index on (a, b, c), values for a and b alone lead to no bucket.
std::optional<IndexDef> best_composite_index(const Catalog& catalog, std::string_view table,
                                             const std::vector<std::string>& eq_columns, const WhereExpr* where) {
    std::optional<IndexDef> best;
    for (const IndexDef& ix : catalog.index_defs()) {
        if (!ieq(ix.table, table) || ix.columns.size() < 2) continue;
        if (!partial_index_applies(ix, where)) continue;
        const bool covered = std::all_of(ix.columns.begin(), ix.columns.end(), [&](const std::string& c) {
            return std::find(eq_columns.begin(), eq_columns.end(), platform::to_lower(c)) != eq_columns.end();
        });
        if (!covered) continue;
        if (!best || ix.columns.size() >= best->columns.size()) best = ix;
    }
    return best;
}

// The hash only selects the bucket. The search inside it goes by the key itself, as different
// values can share a hash.
DbResult<std::vector<uint64_t>> index_lookup(Pager& pager, const IndexDef& index, const Value& key) {
    auto bucket = read_index_bucket(pager, index.root_page, index_bucket_key(key));
    if (!bucket) return std::unexpected(bucket.error());
    if (!*bucket) return std::vector<uint64_t>{};
    auto ids = (*bucket)->find(key);
    if (!ids) return std::vector<uint64_t>{};
    return std::vector<uint64_t>(ids->begin(), ids->end());
}

namespace {

// The composite key of an equality map in the index's column order.
std::optional<Value> composite_key(const IndexDef& ix, const EqualityMap& map) {
    std::vector<std::string> names;
    std::vector<Value> values;
    for (const auto& c : ix.columns) {
        names.push_back(c);
        auto it = map.find(platform::to_lower(c));
        values.push_back(it == map.end() ? Value::null() : it->second);
    }
    // index_key_for_row builds the stored keys with the same function, so both sides hash an equal
    // value. For an index chosen by best_composite_index no term is missing from the map.
    auto k = build_index_key(IndexKeyRow{names, values}, ix.columns);
    if (!k) return std::nullopt;
    return std::move(k->value);
}

}  // namespace

std::optional<std::vector<std::string>> plan_access_path(const EngineState& state, std::string_view table,
                                                         const std::vector<ColumnDef>& columns,
                                                         const WhereExpr& where) {
    if (!where.is<where::Or>()) return std::nullopt;
    std::vector<const WhereExpr*> branches;
    flatten_or_chain(where, branches);
    if (branches.size() < 2 || branches.size() > 32) return std::nullopt;
    const ColumnDef* key = key_column(columns);
    const bool int_key = integer_key(key);
    std::vector<std::string> out;
    for (const WhereExpr* b : branches) {
        if (int_key) {
            IntegerKeyRange r;
            collect_integer_bounds(*b, key->name, r);
            // An impossible or reversed range counts as served by the key, since the branch then
            // reaches no row. A range open at one end or wider than 64 goes on to the indexes
            // below.
            if (r.empty || (r.lower && r.upper && (*r.upper < *r.lower || saturating_span(*r.lower, *r.upper) <= 64))) {
                out.push_back(fmt::format("PRIMARY KEY ({})", key->name));
                continue;
            }
        }
        EqualityMap eq;
        collect_equality_constants(*b, eq);
        if (eq.size() >= 2) {
            if (auto ix = best_composite_index(state.catalog, table, equality_columns(eq), b)) {
                out.push_back(fmt::format("COMPOSITE INDEX {}", ix->name));
                continue;
            }
        }
        bool found = false;
        for (const auto& [col, _] : eq) {
            // A partial index is checked against this branch alone, not the whole OR: rows of the
            // other branches are found through their own paths.
            if (auto ix = index_for_query_column(state.catalog, table, col, b)) {
                out.push_back(fmt::format("INDEX {}", ix->name));
                found = true;
                break;
            }
        }
        if (found) continue;
        if (b->is<where::InList>() && !b->as<where::InList>().negated) {
            const auto& in = b->as<where::InList>();
            const std::string_view col = after_first_dot(in.column);
            if (int_key && ieq(col, key->name) && in.values.size() <= 64) {
                out.push_back(fmt::format("PRIMARY KEY ({})", col));
                continue;
            }
            if (in.values.size() <= 16) {
                if (auto ix = index_for_query_column(state.catalog, table, col, b)) {
                    out.push_back(fmt::format("INDEX {}", ix->name));
                    continue;
                }
            }
        }
        return std::nullopt;
    }
    return out;
}

// The ids are only candidates. A branch such as a = 1 AND c > 5 can be served by an index on a
// alone, and a key range lists ids whether or not such rows exist, so the caller has to fetch the
// rows and test the condition.
DbResult<std::optional<std::vector<uint64_t>>> or_branch_row_ids(const EngineState& state, Pager& pager,
                                                                 std::string_view table,
                                                                 const std::vector<ColumnDef>& columns,
                                                                 const WhereExpr& where, uint64_t row_count) {
    using Answer = std::optional<std::vector<uint64_t>>;
    std::vector<const WhereExpr*> branches;
    flatten_or_chain(where, branches);
    if (branches.size() < 2 || branches.size() > 32) return Answer{};
    const ColumnDef* key = key_column(columns);
    const bool int_key = integer_key(key);
    // Two thirds of the row count, rounded down, without doubling the whole count, which could
    // overflow: 200 rows give 66 * 2 + 2 * 2 / 3 = 133.
    const std::optional<uint64_t> limit = row_count > 128 ? std::optional<uint64_t>(row_count / 3 * 2 + row_count % 3 * 2 / 3) : std::nullopt;
    std::vector<uint64_t> ids;
    auto add = [&](DbResult<std::vector<uint64_t>> r) -> DbResult<void> {
        if (!r) return std::unexpected(r.error());
        ids.insert(ids.end(), r->begin(), r->end());
        return {};
    };
    for (const WhereExpr* b : branches) {
        bool served = false;
        if (int_key) {
            IntegerKeyRange r;
            collect_integer_bounds(*b, key->name, r);
            if (r.empty) {
                served = true;
            } else if (r.lower && r.upper && saturating_span(*r.lower, *r.upper) <= 64) {
                for (int64_t id = *r.lower; id <= *r.upper; ++id) {
                    ids.push_back(static_cast<uint64_t>(id));
                    // Without the break, ++id would overflow a signed integer, and the loop
                    // condition could never turn false.
                    if (id == INT64_MAX) break;
                }
                served = true;
            } else if (r.lower && r.upper && *r.upper < *r.lower) {
                served = true;
            }
        }
        EqualityMap eq;
        if (!served) collect_equality_constants(*b, eq);
        if (!served && eq.size() >= 2) {
            if (auto ix = best_composite_index(state.catalog, table, equality_columns(eq), b)) {
                if (auto k = composite_key(*ix, eq)) {
                    if (auto r = add(index_lookup(pager, *ix, *k)); !r) return std::unexpected(r.error());
                }
                served = true;
            }
        }
        if (!served) {
            for (const auto& [col, value] : eq) {
                if (auto ix = index_for_query_column(state.catalog, table, col, b)) {
                    // An SQL equality with NULL is never true, so the branch adds no ids but still
                    // counts as served.
                    if (!value.is_null())
                        if (auto r = add(index_lookup(pager, *ix, value)); !r) return std::unexpected(r.error());
                    served = true;
                    break;
                }
            }
        }
        if (!served && b->is<where::InList>() && !b->as<where::InList>().negated) {
            const auto& in = b->as<where::InList>();
            const std::string_view col = after_first_dot(in.column);
            if (int_key && ieq(col, key->name)) {
                if (in.values.size() > 64) return Answer{};
                for (const Value& v : in.values) {
                    if (v.kind() == Value::Kind::Integer) {
                        ids.push_back(static_cast<uint64_t>(v.as_integer()));
                    } else if (v.kind() == Value::Kind::Real) {
                        const double d = v.as_real();
                        // Only a whole number in the int64 range can equal an integer key: 3.0
                        // adds id 3, while 3.5 and NaN add nothing. The upper bound is strict
                        // because 2^63 does not fit, and casting it would be undefined.
                        if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
                            ids.push_back(static_cast<uint64_t>(static_cast<int64_t>(d)));
                    }
                }
                served = true;
            } else if (in.values.size() <= 16) {
                if (auto ix = index_for_query_column(state.catalog, table, col, b)) {
                    for (const Value& v : in.values)
                        if (!v.is_null())
                            if (auto r = add(index_lookup(pager, *ix, v)); !r) return std::unexpected(r.error());
                    served = true;
                }
            }
            if (!served) return Answer{};
        }
        if (!served) return Answer{};
        // Tested after each branch, which spares the remaining index reads. Duplicates still count
        // at this point.
        if (limit && ids.size() > *limit) return Answer{};
    }
    // unique drops only neighbours, so the sort comes first: id IN (5, 6) OR id IN (6, 7) gathers
    // 5, 6, 6, 7 and returns 5, 6, 7. Negative keys were cast to large unsigned numbers and sort
    // last.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return Answer{std::move(ids)};
}

}  // namespace pelmora
