/*
 * Combines, orders, trims, de-duplicates and groups rows that are already in memory. Two notions
 * of sameness are at work: set operations and retain_distinct_rows compare the text from row_key,
 * while DistinctRows narrows by stable_row_hash and then compares names and typed values.
 * sort_and_limit_rows looks sort columns up by name in each row; sort_and_limit_compound resolves
 * them to positions once, sorts, and hands OFFSET and LIMIT back to the former. A column that a
 * row lacks reads as the shared kNull, so lookups for sorting, remapping and group keys need no
 * null checks.
 */
#include "pelmora/query/row_list_ops.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "pelmora/catalog/catalog.h"
#include "pelmora/query/aggregates.h"
#include "pelmora/state/text_scan.h"
#include "pelmora/expressions/condition_eval.h"
#include "pelmora/query/scans.h"
#include "pelmora/query/select_items.h"
#include "pelmora/expressions/value_helpers.h"
#include "pelmora/pager/stable_hash.h"

namespace pelmora {

namespace {

const Value kNull;

// Returns a reference into the row or to kNull, so the result is valid only while the row lives
// and is unchanged.
const Value& value_named(const Row& row, std::string_view name) {
    const Value* v = row.value_by_name(name);
    return v ? *v : kNull;
}

// Folds -0.0 into 0.0, whose bits differ although they compare equal. Without this, rows differing
// only in the sign of zero would get different hashes and DistinctRows would never compare them.
uint64_t real_bits(double d) { return std::bit_cast<uint64_t>(d == 0.0 ? 0.0 : d); }

bool same_names(const Row& a, const Row& b) {
    // Rows of one scan can share a column list, so the pointer test settles the common case before
    // any names are compared. A missing list equals only an empty one.
    if (a.columns == b.columns) return true;
    if (!a.columns || !b.columns) return a.names().empty() && b.names().empty();
    return *a.columns == *b.columns;
}

bool same_values(const std::vector<Value>& a, const std::vector<Value>& b) {
    if (a.size() != b.size()) return false;
    // Kinds must agree before eq is asked, so Integer 1 and Real 1.0 stay distinct.
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i].kind() == b[i].kind() && a[i].eq(b[i]))) return false;
    return true;
}

}  // namespace

void apply_set_operation(std::vector<Row>& left, std::vector<Row> right, CompoundOp op) {
    switch (op) {
        case CompoundOp::UnionAll:
            for (Row& r : right) left.push_back(std::move(r));
            return;
        case CompoundOp::Union: {
            std::unordered_set<std::string> seen;
            seen.reserve(left.size() + right.size());
            std::vector<Row> out;
            // The key text is built inside the test, before the row is moved out. One set serves
            // both loops, so duplicates within the left side go too, not just those shared with
            // the right.
            for (Row& r : left)
                if (seen.insert(row_key(r.values)).second) out.push_back(std::move(r));
            for (Row& r : right)
                if (seen.insert(row_key(r.values)).second) out.push_back(std::move(r));
            left = std::move(out);
            return;
        }
        case CompoundOp::Intersect:
        case CompoundOp::Except: {
            // right_keys holds what the other side contains, emitted what was already output. With
            // left a, a, b and right a, INTERSECT gives a once and EXCEPT gives b.
            std::unordered_set<std::string> right_keys, emitted;
            for (const Row& r : right) right_keys.insert(row_key(r.values));
            std::vector<Row> out;
            for (Row& r : left) {
                const bool keep = op == CompoundOp::Intersect ? intersect_keep_row(r, right_keys, emitted)
                                                              : except_keep_row(r, right_keys, emitted);
                if (keep) out.push_back(std::move(r));
            }
            left = std::move(out);
            return;
        }
    }
}

void sort_and_limit_rows(std::vector<Row>& rows, const std::vector<OrderByClause>& order_by,
                         std::optional<uint64_t> limit, std::optional<uint64_t> offset) {
    if (!order_by.empty() && rows.size() >= 2) {
        std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
            for (const auto& o : order_by) {
                const Value& va = value_named(a, o.column);
                const Value& vb = value_named(b, o.column);
                // Descending order swaps the operands rather than reversing the result, so equal
                // rows stay in input order under the stable sort either way.
                auto c = o.is_ascending ? value_compare(va, vb) : value_compare(vb, va);
                if (c != 0) return c < 0;
            }
            return false;
        });
    }
    // OFFSET has to come before LIMIT. Five rows with offset 2 and limit 2 shrink to three, then
    // to two: the original third and fourth.
    if (offset) {
        if (*offset < rows.size()) rows.erase(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(*offset));
        else rows.clear();
    }
    // The size check keeps resize from growing the list with blank rows when the limit exceeds the
    // row count.
    if (limit && rows.size() >= *limit) rows.resize(static_cast<size_t>(*limit));
}

DbResult<void> sort_and_limit_compound(std::vector<Row>& rows, const std::vector<std::string>& left_names,
                                       const std::vector<std::string>& right_names,
                                       const std::vector<OrderByClause>& order_by, std::optional<uint64_t> limit,
                                       std::optional<uint64_t> offset) {
    // An exact name before one that matches by the qualifier rule, as a row lookup takes it.
    auto position_in = [](const std::vector<std::string>& names, std::string_view term) -> std::optional<size_t> {
        // Remembers the first loose match while the search for an exact name goes on. An exact
        // match wins only within one side: a loose match on the left is taken before the right
        // side's names are looked at.
        std::optional<size_t> loose;
        for (size_t i = 0; i < names.size(); ++i) {
            if (exec_text::ieq(names[i], term)) return i;
            if (!loose && column_names_match(names[i], term)) loose = i;
        }
        return loose;
    };
    std::vector<std::pair<size_t, bool>> keys;
    for (const auto& o : order_by) {
        auto p = position_in(left_names, o.column);
        if (!p) p = position_in(right_names, o.column);
        if (!p) {
            // With no rows there is nothing to sort, so an unknown term is passed over instead of
            // reported.
            if (rows.empty()) continue;
            return std::unexpected(DbError::sql_syntax(
                fmt::format("ORDER BY {} does not name a column of the compound SELECT", o.column)));
        }
        keys.emplace_back(*p, o.is_ascending);
    }
    if (!keys.empty() && rows.size() >= 2) {
        auto at = [](const Row& r, size_t p) -> const Value& { return p < r.values.size() ? r.values[p] : kNull; };
        std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
            for (const auto& [p, ascending] : keys) {
                auto c = ascending ? value_compare(at(a, p), at(b, p)) : value_compare(at(b, p), at(a, p));
                if (c != 0) return c < 0;
            }
            return false;
        });
    }
    // The empty ORDER BY list skips the sort there, leaving just OFFSET and LIMIT to apply.
    sort_and_limit_rows(rows, {}, limit, offset);
    return {};
}

// Feeds the value count, then a kind byte and the content of each value. Lengths precede text,
// blob and vector content, so ("ab", "c") and ("a", "bc") feed different sequences. Anything
// same_values treats as equal has to hash alike, or DistinctRows would miss the duplicate.
uint64_t stable_row_hash(const std::vector<Value>& values) {
    StableHasher h;
    h.write_u64(values.size());
    for (const Value& v : values) {
        h.write_u8(static_cast<uint8_t>(v.kind()));
        switch (v.kind()) {
            case Value::Kind::Null: break;
            case Value::Kind::Integer: h.write_u64(static_cast<uint64_t>(v.as_integer())); break;
            case Value::Kind::Real: h.write_u64(real_bits(v.as_real())); break;
            case Value::Kind::Text:
                h.write_u64(v.as_text().size());
                h.write(v.as_text());
                break;
            case Value::Kind::Blob: {
                const auto& b = v.as_blob();
                h.write_u64(b.size());
                h.write(std::as_bytes(std::span(b.data(), b.size())));
                break;
            }
            case Value::Kind::Vector:
                h.write_u64(v.as_vector().size());
                for (float f : v.as_vector()) h.write_u32(std::bit_cast<uint32_t>(f == 0.0f ? 0.0f : f));
                break;
        }
    }
    return h.finish();
}

// Positions number the skipped rows first and the output rows after them. With two skipped rows,
// position 1 is skipped_[1] and position 2 is out[0].
const Row& DistinctRows::at(const std::vector<Row>& out, size_t pos) const {
    return pos < skipped_.size() ? skipped_[pos] : out[pos - skipped_.size()];
}

// Looks for an equal row under the same hash, then either skips, refuses or outputs the new one.
// Stored positions stay right only if `out` starts empty, is changed by nothing but this method,
// and `offset` is the same on each call, since skipped_ must be full before the first output.
bool DistinctRows::insert(std::vector<Row>& out, Row row, uint64_t offset, bool has_limit, uint64_t limit) {
    const uint64_t h = stable_row_hash(row.values);
    auto& positions = table_[h];
    for (size_t p : positions) {
        const Row& other = at(out, p);
        if (same_names(other, row) && same_values(other.values, row.values)) return false;
    }
    if (skipped_.size() < offset) {
        positions.push_back(skipped_.size() + out.size());
        skipped_.push_back(std::move(row));
        return false;
    }
    if (has_limit && out.size() >= limit) {
        // The lookup above created an entry for this hash; it is removed because the row is not
        // recorded. This path is reached with a limit of 0, or when a caller goes on after being
        // told to stop.
        if (positions.empty()) table_.erase(h);
        return true;
    }
    positions.push_back(skipped_.size() + out.size());
    out.push_back(std::move(row));
    return has_limit && out.size() >= limit;
}

std::vector<Row> remap_row_columns(std::vector<Row> rows, const std::optional<std::vector<std::string>>& names) {
    if (!names) return rows;
    ColumnNames shared = make_column_names(*names);
    for (Row& r : rows) {
        // An equal count is renamed purely by position, even where the old names appear in another
        // order.
        if (r.values.size() == names->size()) {
            r.columns = shared;
            continue;
        }
        std::vector<Value> vals;
        vals.reserve(names->size());
        for (const auto& n : *names) vals.push_back(value_named(r, n));
        r = Row(shared, std::move(vals));
    }
    return rows;
}

void retain_distinct_rows(std::vector<Row>& rows, std::unordered_set<std::string>& seen) {
    // One insert both tests and records the key, so `seen` can carry over from one batch of rows
    // to the next.
    std::erase_if(rows, [&](const Row& r) { return !seen.insert(row_key(r.values)).second; });
}

// First sorts the rows into groups, then turns each group into one output row. With an empty
// group_by all rows share the empty key and form one group; with no input rows there are no groups
// and the result is empty.
std::vector<Row> group_rows(const std::vector<Row>& rows, const std::vector<std::string>& items,
                            const std::vector<std::string>& group_by, const ConditionTree* having) {
    std::unordered_map<GroupKey, size_t, GroupKeyHash, GroupKeyEq> index;
    // Members are pointers into `rows`, which must stay unchanged until the output is built.
    std::vector<std::pair<GroupKey, std::vector<const Row*>>> groups;
    for (const Row& r : rows) {
        GroupKey key;
        key.reserve(group_by.size());
        for (const auto& g : group_by) key.push_back(value_named(r, g).to_group_key());
        // The index gets a copy of the key, so the original can still be moved into a new group
        // below.
        auto [it, fresh] = index.try_emplace(key, groups.size());
        if (fresh) groups.emplace_back(std::move(key), std::vector<const Row*>{});
        groups[it->second].second.push_back(&r);
    }
    const std::vector<std::string>& out_items = items.empty() ? group_by : items;
    std::vector<std::string> names;
    for (const auto& item : out_items) {
        if (auto call = parse_aggregate_call(item)) {
            names.push_back(call->column_name);
        } else {
            auto [expr, alias] = split_alias(item);
            names.push_back(alias && !alias->empty() ? std::string(*alias) : std::string(exec_text::trim(item)));
        }
    }
    ColumnNames shared = make_column_names(names);
    std::vector<Row> out;
    for (auto& [key, members] : groups) {
        std::vector<Value> vals;
        for (const auto& item : out_items) {
            if (auto call = parse_aggregate_call(item)) {
                if (call->name == "COUNT" && call->is_star) {
                    vals.push_back(Value::integer(static_cast<int64_t>(members.size())));
                    continue;
                }
                AggregateState st = AggregateState::with_flags(is_ordered_set_aggregate(call->name), call->is_distinct);
                for (const Row* m : members)
                    if (const Value* v = m->value_by_name(call->argument)) st.update(*v);
                vals.push_back(finalize_aggregate(*call, st));
                continue;
            }
            auto [expr_view, alias] = split_alias(item);
            const std::string expr(exec_text::trim(expr_view));
            std::optional<Value> v;
            for (size_t g = 0; g < group_by.size(); ++g)
                if (ascii_name_eq(group_by[g], expr)) { v = key[g]; break; }
            // front() is valid because a group is created only when a row is about to join it.
            if (!v) v = value_named(*members.front(), expr);
            vals.push_back(std::move(*v));
        }
        Row row(shared, std::move(vals));
        // HAVING is tested on the finished output row, so it sees the output names and values and
        // not the group's source rows.
        if (having && !eval_condition(row, *having, nullptr)) continue;
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace pelmora
