/*
 * Puts rows in ORDER BY order, in full or only as far as a limit needs, and maps names to column
 * positions for sorting, reading and joining. Rows already in memory are sorted through an index:
 * their keys are looked up first, the index is ordered, and the rows are moved once at the end.
 * Rows that arrive one at a time go through bounded heaps whose front is the kept row that sorts
 * last, so it is the one to give way. Ties in the sorts fall back to input position or arrival
 * number. A missing sort column compares as NULL without an error, so add_order_by_alias_columns
 * has to run before a sort that names an alias.
 */
#include "pelmora/query/ordering.h"

#include <algorithm>
#include <bit>
#include <numeric>

#include "pelmora/query/aggregates.h"
#include "pelmora/expressions/condition_helpers.h"
#include "pelmora/query/select_items.h"
#include "pelmora/state/text_scan.h"
#include "pelmora/expressions/value_helpers.h"
#include "pelmora/functions/numeric_text.h"

namespace pelmora {

using exec_text::ieq;
using exec_text::trim;

namespace {

// Stands in for a missing key. Callers keep references and pointers to it, so it has to outlive
// every sort.
const Value kNull;

const Value& sort_key(const Row& r, std::string_view column) {
    if (auto p = r.find(column)) return r.values[*p];
    return kNull;
}

// Keys of every row looked up once; comparisons then read them by index.
struct KeyTable {
    // Number of ORDER BY keys; key k of row i is at i * width + k. With two keys, the second key
    // of row 3 is at 7.
    size_t width;
    // Points into the rows themselves, so the rows must not be moved or changed until the last
    // comparison is done.
    std::vector<const Value*> keys;  // row-major
    const std::vector<OrderByClause>& order_by;

    KeyTable(const std::vector<Row>& rows, const std::vector<OrderByClause>& ob)
        : width(ob.size()), keys(rows.size() * ob.size()), order_by(ob) {
        for (size_t i = 0; i < rows.size(); ++i)
            for (size_t k = 0; k < width; ++k) keys[i * width + k] = &sort_key(rows[i], ob[k].column);
    }
    // Total order: keys, then input position.
    bool before(size_t a, size_t b) const {
        for (size_t k = 0; k < width; ++k) {
            const Value& x = *keys[a * width + k];
            const Value& y = *keys[b * width + k];
            // Descending swaps the operands. The position tie-break below is not swapped, so equal
            // rows keep their input order in both directions.
            auto o = order_by[k].is_ascending ? value_sort_compare(x, y) : value_sort_compare(y, x);
            if (o != 0) return o < 0;
        }
        return a < b;
    }
};

// Moves the rows into the order of idx. An index may appear only once, since its row is moved
// from; a row whose index is absent is dropped, which is how a limit cuts the list.
void apply_order(std::vector<Row>& rows, const std::vector<size_t>& idx) {
    std::vector<Row> out;
    out.reserve(idx.size());
    for (size_t i : idx) out.push_back(std::move(rows[i]));
    rows = std::move(out);
}

// Maps a float to an integer that sorts the same way. Negative floats have bit patterns that grow
// with magnitude, so their lower 31 bits are flipped: -2.0 then sorts below -1.0, and -0.0 becomes
// -1, just below +0.0 at 0. A NaN with a clear sign bit sorts above infinity.
int32_t float_total_key(float f) {
    int32_t i = std::bit_cast<int32_t>(f);
    if (i < 0) i ^= INT32_MAX;
    return i;
}

bool entry_less(const TopKBuffer::Entry& a, const TopKBuffer::Entry& b) {
    int32_t x = float_total_key(a.score), y = float_total_key(b.score);
    if (x != y) return x < y;
    return a.seq < b.seq;
}

bool is_number_text(std::string_view t) { return read_decimal_number(t).has_value(); }

}  // namespace

// Compares by the keys alone. Rows equal on every key give equal, so a caller that needs a fixed
// order must break ties itself.
std::strong_ordering compare_rows_by_keys(const Row& a, const Row& b, const std::vector<OrderByClause>& order_by) {
    for (const auto& ob : order_by) {
        const Value& x = sort_key(a, ob.column);
        const Value& y = sort_key(b, ob.column);
        auto o = ob.is_ascending ? value_sort_compare(x, y) : value_sort_compare(y, x);
        if (o != 0) return o;
    }
    return std::strong_ordering::equal;
}

void sort_rows(std::vector<Row>& rows, const std::vector<OrderByClause>& order_by) {
    if (rows.size() < 2 || order_by.empty()) return;
    KeyTable kt(rows, order_by);
    std::vector<size_t> idx(rows.size());
    std::iota(idx.begin(), idx.end(), size_t{0});
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return kt.before(a, b); });
    apply_order(rows, idx);
}

// Keeps the first limit + offset rows in order. The offset rows are still at the front of the
// result and remain for the caller to skip: LIMIT 10 OFFSET 5 leaves up to 15 rows.
void sort_rows_with_limit(std::vector<Row>& rows, const std::vector<OrderByClause>& order_by,
                          std::optional<uint64_t> limit, std::optional<uint64_t> offset) {
    if (!limit) {
        sort_rows(rows, order_by);
        return;
    }
    uint64_t n = *limit;
    uint64_t off = offset.value_or(0);
    // Saturates where the sum would wrap; a wrapped sum would be a small number and cut off rows
    // that belong to the result.
    n = n > UINT64_MAX - off ? UINT64_MAX : n + off;
    if (n == 0) {
        rows.clear();
        return;
    }
    // Nothing would be cut, so a full sort does. Past this point n is below the row count, which
    // keeps begin() + n inside the index.
    if (n >= rows.size()) {
        sort_rows(rows, order_by);
        return;
    }
    KeyTable kt(rows, order_by);
    std::vector<size_t> idx(rows.size());
    std::iota(idx.begin(), idx.end(), size_t{0});
    auto cmp = [&](size_t a, size_t b) { return kt.before(a, b); };
    // Brings the n rows that sort first to the front in no particular order, so only those need
    // sorting. With no keys, comparison falls to position and the first n input rows stay.
    std::nth_element(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(n), idx.end(), cmp);
    idx.resize(n);
    std::sort(idx.begin(), idx.end(), cmp);  // the position tie-break keeps it stable
    apply_order(rows, idx);
}

// keys[k] is the position in a row's values of the column of order_by[k], or empty when the rows
// have no such column; both lists run in parallel.
OrderedLimitBuffer::OrderedLimitBuffer(size_t n, std::vector<std::optional<size_t>> keys,
                                       const std::vector<OrderByClause>& order_by)
    : n_(n), keys_(std::move(keys)), order_by_(order_by) {
    // The reservation is capped so that a huge limit does not claim memory before any row has
    // come.
    heap_.reserve(std::min<size_t>(n, 4096));
}

bool OrderedLimitBuffer::before(std::span<const Value> a, uint64_t seq_a, std::span<const Value> b,
                                uint64_t seq_b) const {
    for (size_t k = 0; k < keys_.size(); ++k) {
        if (!keys_[k]) continue;  // NULL against NULL
        const size_t p = *keys_[k];
        // A row shorter than the key position reads as NULL there.
        const Value& x = p < a.size() ? a[p] : kNull;
        const Value& y = p < b.size() ? b[p] : kNull;
        auto o = order_by_[k].is_ascending ? value_sort_compare(x, y) : value_sort_compare(y, x);
        if (o != 0) return o < 0;
    }
    return seq_a < seq_b;
}

// Tells from the values alone whether a row would be kept, before a Row is built. With n = 2,
// ascending, and 3 and 7 held, 5 is admitted and a second 7 is not.
bool OrderedLimitBuffer::admits(std::span<const Value> values) const {
    if (heap_.size() < n_) return true;
    // Full and empty at once means a limit of zero, which admits nothing.
    if (heap_.empty()) return false;
    // A row that arrives now sorts after every held row it ties with.
    return before(values, next_seq_, heap_.front().row.values, heap_.front().seq);
}

// Once the buffer is full this replaces the front row without comparing, so a row must have passed
// admits first, with no other add in between.
void OrderedLimitBuffer::add(Row row) {
    auto later = [this](const Held& a, const Held& b) { return before(a.row.values, a.seq, b.row.values, b.seq); };
    const uint64_t seq = next_seq_++;
    if (heap_.size() < n_) {
        heap_.push_back(Held{std::move(row), seq});
        std::push_heap(heap_.begin(), heap_.end(), later);
        return;
    }
    if (heap_.empty()) return;
    // Moves the row that sorts last to the back, where the new one overwrites it; push_heap then
    // restores the heap.
    std::pop_heap(heap_.begin(), heap_.end(), later);
    heap_.back() = Held{std::move(row), seq};
    std::push_heap(heap_.begin(), heap_.end(), later);
}

std::vector<Row> OrderedLimitBuffer::take_sorted() {
    auto later = [this](const Held& a, const Held& b) { return before(a.row.values, a.seq, b.row.values, b.seq); };
    // Needs the same comparison the heap was built with, and leaves the row that sorts first at
    // the front.
    std::sort_heap(heap_.begin(), heap_.end(), later);
    std::vector<Row> out;
    out.reserve(heap_.size());
    for (Held& h : heap_) out.push_back(std::move(h.row));
    heap_.clear();
    return out;
}

bool row_sorts_before(const std::vector<Row>& rows, size_t i, size_t j, std::string_view column, bool ascending) {
    const Value& a = sort_key(rows[i], column);
    const Value& b = sort_key(rows[j], column);
    return (ascending ? value_sort_compare(a, b) : value_sort_compare(b, a)) < 0;
}

// Keeps the k entries with the lowest scores. The counter belongs to the caller and advances for
// refused rows too, so it numbers rows by arrival.
void TopKBuffer::offer(size_t k, float score, uint64_t& counter, const Row& row) {
    uint64_t seq = counter;
    // Stops at the maximum instead of wrapping, as a wrapped number would put late rows ahead of
    // early ones in a tie.
    if (counter != UINT64_MAX) ++counter;
    if (heap_.size() < k) {
        heap_.push_back({row, seq, score});
        std::push_heap(heap_.begin(), heap_.end(), entry_less);
        return;
    }
    if (k == 0 || heap_.empty()) return;
    const Entry& top = heap_.front();
    // A NaN at the front gives way to any real score. Otherwise the new score must be strictly
    // lower, so on a tie the earlier row stays.
    bool replace = std::isnan(top.score) ? !std::isnan(score) : float_total_key(score) < float_total_key(top.score);
    if (!replace) return;
    std::pop_heap(heap_.begin(), heap_.end(), entry_less);
    heap_.back() = {row, seq, score};
    std::push_heap(heap_.begin(), heap_.end(), entry_less);
}

std::vector<TopKBuffer::Entry> TopKBuffer::drain_sorted() {
    std::vector<Entry> out = std::move(heap_);
    heap_.clear();
    std::sort(out.begin(), out.end(), entry_less);
    return out;
}

namespace {

// Marks the column an item reads: a plain column, or the argument of an aggregate call.
// False when the item reads something this cannot tell (any other expression).
bool mark_item_column(const TableDef& table, std::string_view expr, std::vector<bool>& mask) {
    // Column names are not tried for text with a parenthesis or a space: it either parses as an
    // aggregate call or makes the whole answer unknown.
    if (expr.find('(') != std::string_view::npos || expr.find(' ') != std::string_view::npos) {
        auto call = parse_aggregate_call(expr);
        if (!call) return false;
        // A star argument names no column, so nothing is marked.
        if (call->is_star) return true;
        auto p = resolve_table_column(table, call->argument);
        if (!p) return false;
        mask[*p] = true;
        return true;
    }
    if (auto p = resolve_table_column(table, expr)) {
        mask[*p] = true;
        return true;
    }
    // Constants read no column: 'abc', 12 and NULL succeed with the mask untouched.
    bool quoted = expr.size() >= 2 && expr.front() == '\'' && expr.back() == '\'';
    return quoted || is_number_text(expr) || ieq(expr, "NULL");
}

// HAVING reads group keys and aggregates over the group's rows.
bool mark_having_columns(const TableDef& table, const ConditionTree& c, std::vector<bool>& mask) {
    if (c.is<cond::And>())
        return mark_having_columns(table, *c.as<cond::And>().left, mask) &&
               mark_having_columns(table, *c.as<cond::And>().right, mask);
    if (c.is<cond::Or>())
        return mark_having_columns(table, *c.as<cond::Or>().left, mask) &&
               mark_having_columns(table, *c.as<cond::Or>().right, mask);
    if (c.is<cond::Compare>()) return mark_item_column(table, c.as<cond::Compare>().column, mask);
    if (c.is<cond::ColumnCompare>())
        return mark_item_column(table, c.as<cond::ColumnCompare>().left, mask) &&
               mark_item_column(table, c.as<cond::ColumnCompare>().right, mask);
    if (c.is<cond::InList>()) return mark_item_column(table, c.as<cond::InList>().column, mask);
    if (c.is<cond::InSet>()) return mark_item_column(table, c.as<cond::InSet>().column, mask);
    // A constant reads nothing; any other kind of condition counts as unknown.
    return c.is<cond::Constant>();
}

}  // namespace

// Gives one flag per table column, true where the query reads it. No result means the set cannot
// be told, and a partly filled mask is never returned. For columns id, name, age, the item "name"
// with ORDER BY age gives false, true, true.
std::optional<std::vector<bool>> needed_table_columns(const TableDef& table, const std::vector<std::string>& items,
                                                      const ConditionTree* where,
                                                      const std::vector<OrderByClause>& order_by, bool all_columns,
                                                      const std::optional<std::vector<std::string>>& group_by,
                                                      const ConditionTree* having) {
    if (items.empty() || all_columns) return std::nullopt;
    std::vector<bool> mask(table.columns.size(), false);
    std::vector<std::string> aliases;
    for (const auto& it : items) {
        auto [expr, alias] = split_alias(it);
        if (alias) aliases.emplace_back(*alias);
        if (!mark_item_column(table, expr, mask)) return std::nullopt;
    }
    if (group_by)
        for (const auto& g : *group_by)
            if (!mark_item_column(table, g, mask)) return std::nullopt;
    if (having && !mark_having_columns(table, *having, mask)) return std::nullopt;
    if (where && !condition_references_columns(*where, table, mask)) return std::nullopt;
    for (const auto& ob : order_by) {
        if (auto p = resolve_table_column(table, ob.column)) {
            mask[*p] = true;
            continue;
        }
        // An ORDER BY name that is no column may be an item's alias. That item's column was marked
        // in the first loop, so nothing is added here.
        bool alias_hit = false;
        for (const auto& a : aliases)
            if (ieq(a, ob.column)) alias_hit = true;
        if (!alias_hit) return std::nullopt;
    }
    return mask;
}

// Appends to each row the value of every aliased item that ORDER BY names and the rows lack, under
// the alias, so that the sort finds it by name. The first row decides for all which names are
// lacking.
DbResult<void> add_order_by_alias_columns(const FunctionRegistry* registry, std::vector<Row>& rows,
                                          const std::vector<std::string>& items,
                                          const std::vector<OrderByClause>& order_by) {
    if (rows.empty() || items.empty()) return {};
    struct Record {
        std::string expr, alias;
    };
    std::vector<Record> records;
    const Row& first = rows[0];
    for (const auto& ob : order_by) {
        const std::string& name = ob.column;
        bool exists = false;
        const auto& names = first.names();
        for (size_t i = 0; i < names.size() && i < first.values.size(); ++i)
            if (ieq(names[i], name)) exists = true;
        if (exists) continue;
        bool have = false;
        // An alias named twice in ORDER BY is added once.
        for (const auto& r : records)
            if (ieq(r.alias, name)) have = true;
        if (have) continue;
        for (const auto& it : items) {
            auto [expr, alias] = split_alias(it);
            if (alias && ieq(*alias, name)) {
                records.push_back({std::string(expr), std::string(*alias)});
                break;
            }
        }
    }
    if (records.empty()) return {};
    for (auto& row : rows) {
        std::vector<std::string> names = row.names();
        std::vector<Value> values = row.values;
        for (const auto& rec : records) {
            // Evaluated against the row as it was, since the new columns go into copies; one alias
            // therefore cannot read another added here. An error stops at once, with the earlier
            // rows already extended.
            auto v = eval_operand_text(row, rec.expr, rec.expr, registry);
            if (!v) return std::unexpected(v.error());
            names.push_back(rec.alias);
            values.push_back(std::move(*v));
        }
        row = Row(make_column_names(std::move(names)), std::move(values));
    }
    return {};
}

// A dotted reference is first sought as written, then without its prefix if that is the qualifier.
// With names id and t.name and qualifier t, "t.name" gives 1, "t.id" gives 0 and "u.id" nothing.
// Among duplicate names the first wins.
std::optional<size_t> find_column_in_list(const std::vector<std::string>& names,
                                          std::optional<std::string_view> qualifier, std::string_view reference) {
    auto find = [&](std::string_view n) -> std::optional<size_t> {
        for (size_t i = 0; i < names.size(); ++i)
            if (ieq(names[i], n)) return i;
        return std::nullopt;
    };
    if (auto dot = reference.find('.'); dot != std::string_view::npos) {
        if (auto p = find(reference)) return p;
        if (qualifier && ieq(reference.substr(0, dot), *qualifier)) return find(reference.substr(dot + 1));
        return std::nullopt;
    }
    return find(reference);
}

// Returns the left position first and the right table's second, whichever way round the condition
// was written. With left names id, name and right columns order_id, user_id, the pair user_id, id
// gives 0 and 1.
std::pair<std::optional<size_t>, std::optional<size_t>> orient_join_key_pair(
    const std::vector<std::string>& left_names, std::optional<std::string_view> left_qualifier, const TableDef& right,
    std::string_view a, std::string_view b) {
    auto la = find_column_in_list(left_names, left_qualifier, a);
    auto rb = resolve_table_column(right, b);
    if (la && rb) return {la, rb};
    auto lb = find_column_in_list(left_names, left_qualifier, b);
    auto ra = resolve_table_column(right, a);
    if (lb && ra) return {lb, ra};
    // Neither way fits in full; the halves found for the written order are returned, so at least
    // one is empty and the caller must check both.
    return {la, rb};
}

}  // namespace pelmora
