// Joins over stored tables. Sections: planning (key pairs, WHERE split, direct path),
// reading a table's rows, the hash join step, the direct-projection path.
#include "pelmora/query/joins.h"

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/record_codec.h"
#include "pelmora/catalog/time_travel.h"
#include "pelmora/expressions/condition_eval.h"
#include "pelmora/expressions/condition_helpers.h"
#include "pelmora/query/grouping.h"
#include "pelmora/query/join_key_index.h"
#include "pelmora/expressions/literal_conversion.h"
#include "pelmora/query/ordering.h"
#include "pelmora/query/scans.h"
#include "pelmora/query/select_exec.h"
#include "pelmora/state/text_scan.h"
#include "pelmora/expressions/value_helpers.h"
#include "platform/aligned_memory.h"

namespace pelmora {

namespace {

using exec_text::ieq;

// --- planning ---

std::optional<size_t> integer_key_column(const TableDef& t) {
    for (size_t i = 0; i < t.columns.size(); ++i)
        if (t.columns[i].primary_key)
            return t.columns[i].data_type.kind == DataType::Kind::Integer ? std::optional<size_t>(i) : std::nullopt;
    return std::nullopt;
}

// A left reference the exact lookup missed: a bare name finds the first joined column of
// that name ("x" finds "a.x"), so keys need not be qualified.
std::optional<size_t> find_left_loosely(const std::vector<std::string>& names, std::string_view ref) {
    ref = exec_text::trim(ref);
    if (ref.find('.') != std::string_view::npos) return std::nullopt;
    for (size_t i = 0; i < names.size(); ++i)
        if (column_names_match(names[i], ref)) return i;
    return std::nullopt;
}

std::pair<std::optional<size_t>, std::optional<size_t>> orient_key(const std::vector<std::string>& left_names,
                                                                   std::string_view qualifier, const TableDef& right,
                                                                   const JoinClause& j) {
    auto exact = orient_join_key_pair(left_names, qualifier, right, j.left_col, j.right_col);
    if (exact.first && exact.second) return exact;
    auto la = find_left_loosely(left_names, j.left_col);
    auto rb = resolve_table_column(right, j.right_col);
    if (la && rb) return {la, rb};
    auto lb = find_left_loosely(left_names, j.right_col);
    auto ra = resolve_table_column(right, j.left_col);
    if (lb && ra) return {lb, ra};
    return exact;
}

bool plain_item(const std::string& item) {
    return !item.empty() && item.find('(') == std::string::npos && item.find(' ') == std::string::npos &&
           item != "*";
}

std::optional<DirectItem> resolve_direct_item(std::string_view item, const std::string& from_name,
                                              const TableDef& from, const std::string& join_name,
                                              const TableDef& joined) {
    if (auto dot = item.find('.'); dot != std::string_view::npos) {
        const std::string_view q = item.substr(0, dot), col = item.substr(dot + 1);
        if (ieq(q, from_name)) {
            if (auto p = find_table_column(from, col)) return DirectItem{0, *p};
            return std::nullopt;
        }
        if (ieq(q, join_name)) {
            if (auto p = find_table_column(joined, col)) return DirectItem{1, *p};
        }
        return std::nullopt;
    }
    if (auto p = find_table_column(from, item)) return DirectItem{0, *p};
    if (auto p = find_table_column(joined, item)) return DirectItem{1, *p};
    return std::nullopt;
}

std::optional<DirectProjection> plan_direct(const stmt::Select& s, const JoinPlan& plan) {
    if (plan.steps.size() != 1 || plan.residual) return std::nullopt;
    const JoinStepPlan& step = plan.steps[0];
    if (step.clause.join_type != JoinType::Inner || step.clause.is_left) return std::nullopt;
    if (!step.left_key || !step.right_key) return std::nullopt;
    if (s.distinct || !s.order_by.empty() || s.group_by || s.as_of_timestamp || s.columns.empty())
        return std::nullopt;
    if (s.where_clause && where_has_subquery(*s.where_clause)) return std::nullopt;
    DirectProjection d;
    for (const auto& it : s.columns) {
        if (!plain_item(it) || GroupAccumulator::is_aggregate_item(it)) return std::nullopt;
        auto r = resolve_direct_item(it, from_qualifier(s), plan.from, join_qualifier(step.clause), step.table);
        if (!r) return std::nullopt;
        d.items.push_back(*r);
    }
    // The left key is a FROM column here: the left side of the only step is the FROM table.
    const std::optional<size_t> from_pk = integer_key_column(plan.from);
    const std::optional<size_t> join_pk = integer_key_column(step.table);
    if (from_pk && *step.left_key == *from_pk) d.fetch_from = true;
    else if (join_pk && *step.right_key == *join_pk) d.fetch_from = false;
    else d.hashed = true;
    return d;
}

// --- reading ---

// Every row of a table named "{table}.{column}", passing `test`; AS OF reads the versions
// valid at that time (none without a time-travel table).
DbResult<std::vector<Row>> read_table_rows(EngineState& state, Pager& pager, const TableDef& t,
                                           const ColumnNames& names, std::optional<uint64_t> as_of,
                                           const ConditionTree* test) {
    const FunctionRegistry* reg = state.functions.get();
    RowTest row_test;
    if (test) row_test = [test, reg](const Row& r) { return eval_condition(r, *test, reg); };
    std::vector<Row> out;
    if (as_of) {
        const TableDef* tt = state.catalog.get_table(kTimeTravelTable);
        if (!tt) return out;
        if (auto r = btree_scan_all(pager, tt->root_page,
                                    temporal_rows_cb(t.name, *as_of, names, test ? &row_test : nullptr, out));
            !r)
            return std::unexpected(r.error());
        return out;
    }
    ScanCallback inner = select_rows_cb(names, test ? &row_test : nullptr, std::nullopt, out);
    ScanCallback counted = [&inner](uint64_t k, std::span<const uint8_t> p) {
        ++select_read_counters().rows_read;
        return inner(k, p);
    };
    if (auto r = btree_scan_all(pager, t.root_page, counted); !r) return std::unexpected(r.error());
    return out;
}

// --- the hash join step ---

Row concat_row(const ColumnNames& names, const Row* left, size_t left_width, const Row* right, size_t right_width) {
    std::vector<Value> values;
    values.reserve(left_width + right_width);
    if (left) values.insert(values.end(), left->values.begin(), left->values.end());
    values.resize(left_width);
    if (right) values.insert(values.end(), right->values.begin(), right->values.end());
    values.resize(left_width + right_width);
    return Row(names, std::move(values));
}

std::vector<Row> join_step(const std::vector<Row>& left, size_t left_width, const std::vector<Row>& right,
                           size_t right_width, const JoinStepPlan& step, const ColumnNames& names, const Pager& pager) {
    std::vector<Row> out;
    std::vector<bool> right_used(right.size(), false);
    const bool cross = step.clause.join_type == JoinType::Cross;
    const bool keyed = !cross && step.left_key && step.right_key;
    JoinKeyIndex index;
    if (keyed) {
        for (size_t k = 0; k < right.size(); ++k)
            if (*step.right_key < right[k].values.size())
                index.add(right[k].values[*step.right_key], static_cast<uint32_t>(k));
        index.finish();
    }
    for (const Row& l : left) {
        if (pager.interrupt_requested()) break;  // the caller fails the statement
        bool matched = false;
        if (cross) {
            for (size_t k = 0; k < right.size(); ++k) out.push_back(concat_row(names, &l, left_width, &right[k], right_width));
            matched = !right.empty();
            if (matched) std::fill(right_used.begin(), right_used.end(), true);
        } else if (keyed && *step.left_key < l.values.size()) {
            const std::span<const uint32_t> partners = index.find(l.values[*step.left_key]);
            for (uint32_t k : partners) {
                out.push_back(concat_row(names, &l, left_width, &right[k], right_width));
                right_used[k] = true;
            }
            matched = !partners.empty();
        }
        if (!matched && step.keep_left) out.push_back(concat_row(names, &l, left_width, nullptr, right_width));
    }
    if (step.keep_right)
        for (size_t k = 0; k < right.size(); ++k)
            if (!right_used[k]) out.push_back(concat_row(names, nullptr, left_width, &right[k], right_width));
    return out;
}

// --- the direct-projection path ---

// The columns one side decodes: its key, its items and what its early conjunct reads
// (every column when that conjunct names something the mask cannot place).
std::vector<bool> side_mask(const TableDef& t, size_t key, const DirectProjection& d, int side,
                            const std::optional<ConditionTree>& pushed) {
    std::vector<bool> mask(t.columns.size(), false);
    if (key < mask.size()) mask[key] = true;
    for (const auto& it : d.items)
        if (it.side == side && it.column < mask.size()) mask[it.column] = true;
    if (pushed && !condition_references_columns(*pushed, t, mask)) mask.assign(t.columns.size(), true);
    return mask;
}

DbResult<std::vector<Row>> run_direct(EngineState& state, Pager& pager, const stmt::Select& s, const JoinPlan& plan) {
    const DirectProjection& d = *plan.direct;
    const JoinStepPlan& step = plan.steps[0];
    const FunctionRegistry* reg = state.functions.get();
    // The scanned side and the fetched side.
    const int scan_side = d.fetch_from ? 1 : 0;
    const TableDef& scanned = d.fetch_from ? step.table : plan.from;
    const TableDef& fetched = d.fetch_from ? plan.from : step.table;
    const size_t scan_key = d.fetch_from ? *step.right_key : *step.left_key;
    const size_t fetch_key = d.fetch_from ? *step.left_key : *step.right_key;
    const std::optional<ConditionTree>& scan_test = d.fetch_from ? step.pushed : plan.from_pushed;
    const std::optional<ConditionTree>& fetch_test = d.fetch_from ? plan.from_pushed : step.pushed;
    const std::vector<bool> scan_mask = side_mask(scanned, scan_key, d, scan_side, scan_test);
    const std::vector<bool> fetch_mask = side_mask(fetched, fetch_key, d, 1 - scan_side, fetch_test);

    const std::string& scan_name = d.fetch_from ? join_qualifier(step.clause) : from_qualifier(s);
    const std::string& fetch_name = d.fetch_from ? from_qualifier(s) : join_qualifier(step.clause);
    auto qualified = [](const std::string& table, const TableDef& t) {
        std::vector<std::string> n;
        for (const auto& c : t.columns) n.push_back(fmt::format("{}.{}", table, c.name));
        return make_column_names(std::move(n));
    };
    const ColumnNames scan_names = qualified(scan_name, scanned);
    const ColumnNames fetch_names = qualified(fetch_name, fetched);
    const ColumnNames out_names = make_column_names(s.columns);

    std::vector<Row> out;
    const uint64_t skip = s.offset.value_or(0);
    uint64_t skipped = 0;
    if (s.limit && *s.limit == 0) return out;
    Row scan_row(scan_names, {});
    Row fetch_row(fetch_names, {});
    ScanCallback cb = [&](uint64_t, std::span<const uint8_t> payload) -> DbResult<bool> {
        ++select_read_counters().rows_read;
        if (auto r = decode_record(payload, scan_mask, scan_row.values); !r) return std::unexpected(r.error());
        scan_row.values.resize(scanned.columns.size());
        const Value& key = scan_row.values[scan_key];
        if (key.kind() != Value::Kind::Integer) return true;
        if (scan_test && !eval_condition(scan_row, *scan_test, reg)) return true;
        ++select_read_counters().fetches;
        auto bytes = btree_get(pager, fetched.root_page, static_cast<uint64_t>(key.as_integer()));
        if (!bytes) return std::unexpected(bytes.error());
        if (!*bytes) return true;
        ++select_read_counters().rows_read;
        if (auto r = decode_record(**bytes, fetch_mask, fetch_row.values); !r) return std::unexpected(r.error());
        fetch_row.values.resize(fetched.columns.size());
        if (fetch_test && !eval_condition(fetch_row, *fetch_test, reg)) return true;
        if (skipped < skip) {
            ++skipped;
            return true;
        }
        std::vector<Value> values;
        values.reserve(d.items.size());
        for (const DirectItem& it : d.items)
            values.push_back(it.side == scan_side ? scan_row.values[it.column] : fetch_row.values[it.column]);
        out.emplace_back(out_names, std::move(values));
        return !(s.limit && out.size() >= *s.limit);
    };
    if (auto r = btree_scan_all(pager, scanned.root_page, cb); !r) return std::unexpected(r.error());
    return out;
}

// The direct path's hash join. A side keeps of its rows only the columns its items read, `width`
// values a row; the output rows are those the general join and its projection give: FROM rows
// in their order, each with its partners in the joined table's order.
class HashedDirect {
public:
    HashedDirect(EngineState& state, Pager& pager, const stmt::Select& s, const JoinPlan& plan)
        : pager_(pager), s_(s), d_(*plan.direct), step_(plan.steps[0]), reg_(state.functions.get()),
          out_names_(make_column_names(s.columns)) {
        for (const DirectItem& it : d_.items) {
            auto& cols = sides_[it.side].columns;
            auto at = std::find(cols.begin(), cols.end(), it.column);
            slots_.push_back(static_cast<size_t>(at - cols.begin()));
            if (at == cols.end()) cols.push_back(it.column);
        }
        auto qualified = [](const std::string& table, const TableDef& t) {
            std::vector<std::string> n;
            for (const auto& c : t.columns) n.push_back(fmt::format("{}.{}", table, c.name));
            return make_column_names(std::move(n));
        };
        init_side(0, plan.from, *step_.left_key, plan.from_pushed, qualified(from_qualifier(s), plan.from));
        init_side(1, step_.table, *step_.right_key, step_.pushed, qualified(join_qualifier(step_.clause), step_.table));
    }

    DbResult<std::vector<Row>> run() {
        if (s_.limit && *s_.limit == 0) return std::move(out_);
        // The smaller table is indexed; between equals, the joined one, as the general join does.
        auto from_leaves = btree_leaf_count(pager_, sides_[0].table->root_page, 256, UINT64_MAX);
        auto join_leaves = btree_leaf_count(pager_, sides_[1].table->root_page, 256, UINT64_MAX);
        const bool index_from = from_leaves && join_leaves && *from_leaves < *join_leaves;
        if (from_leaves && join_leaves && *from_leaves != UINT64_MAX && *join_leaves != UINT64_MAX)
            leaves_ = {*from_leaves, *join_leaves};
        if (auto r = index_from ? probe_from_index() : probe_joined_index(); !r) return std::unexpected(r.error());
        // A guess well above the rows given back holds no more room than it needs.
        if (out_.capacity() / 2 > out_.size()) out_.shrink_to_fit();
        return std::move(out_);
    }

private:
    struct Side {
        const TableDef* table = nullptr;
        size_t key = 0;
        const ConditionTree* test = nullptr;
        std::vector<bool> mask;
        ColumnNames names;
        std::vector<size_t> columns;  // the columns its items read, in first-use order
        // The rows kept, `columns.size()` values each, in blocks of kKeptRows that never move:
        // keeping a row copies none before it.
        std::vector<std::unique_ptr<Value[]>> kept;
        uint32_t rows = 0;  // rows kept
        uint64_t scanned = 0;         // rows read from its table
    };

    void init_side(int i, const TableDef& t, size_t key, const std::optional<ConditionTree>& test, ColumnNames names) {
        Side& side = sides_[i];
        side.table = &t;
        side.key = key;
        side.test = test ? &*test : nullptr;
        side.mask = side_mask(t, key, d_, i, test);
        side.names = std::move(names);
    }

    // Every row of a side that passes its test, decoded under its mask, to `take`, which answers
    // whether to go on.
    template <typename Take>
    DbResult<void> scan(Side& side, Take&& take) {
        Row row(side.names, {});
        const size_t width = side.table->columns.size();
        ScanCallback cb = [&](uint64_t, std::span<const uint8_t> payload) -> DbResult<bool> {
            ++select_read_counters().rows_read;
            ++side.scanned;
            if (auto r = decode_record(payload, side.mask, row.values); !r) return std::unexpected(r.error());
            row.values.resize(width);
            if (side.test && !eval_condition(row, *side.test, reg_)) return true;
            return take(row.values);
        };
        return btree_scan_all(pager_, side.table->root_page, cb);
    }

    static uint32_t keep(Side& side, const std::vector<Value>& values) {
        const uint32_t row = side.rows++;
        const size_t width = side.columns.size();
        if (width == 0) return row;
        const size_t at = row & (kKeptRows - 1);
        if (at == 0) side.kept.push_back(std::make_unique<Value[]>(kKeptRows * width));
        Value* to = side.kept.back().get() + at * width;
        for (size_t c : side.columns) *to++ = values[c];
        return row;
    }

    // Room for `rows` output rows, as many as OFFSET and LIMIT let out. The list is built
    // once at its size: growing it would move every row and touch fresh memory twice over.
    void reserve_output(uint64_t rows) {
        rows -= std::min(rows, s_.offset.value_or(0));
        if (s_.limit) rows = std::min(rows, *s_.limit);
        out_.reserve(static_cast<size_t>(rows));
    }

    // One output row, unless OFFSET still skips it; false once LIMIT rows are out. `joined` is
    // a kept row; `from` too, or with `FromDecoded` the FROM row as decoded, every column.
    template <bool FromDecoded>
    bool emit(const Value* from, const Value* joined) {
        if (skipped_ < s_.offset.value_or(0)) {
            ++skipped_;
            return true;
        }
        std::vector<Value> values;
        values.reserve(d_.items.size());
        fresh_.note(values.data());  // the row's texts land after it
        for (size_t i = 0; i < d_.items.size(); ++i) {
            const DirectItem& it = d_.items[i];
            values.push_back(it.side == 0 ? from[FromDecoded ? it.column : slots_[i]] : joined[slots_[i]]);
        }
        if (out_.size() >= prefaulted_) prefault_output();
        out_.emplace_back(out_names_, std::move(values));
        return !(s_.limit && out_.size() >= *s_.limit);
    }

    // Maps the next stretch of the output list's free room ahead of the rows written into it:
    // one call where the first write of each page would fault on its own, a cost that
    // dominates building a large result. A stretch at a time, so a generous guess of the
    // list's size maps no more than one stretch it never fills.
    void prefault_output() {
        const size_t size = out_.size();
        const size_t rows = std::min(out_.capacity() - size, kPrefaultRows);
        if (out_.capacity() >= kPrefaultRows && rows > 0)
            platform::prefault_writable(out_.data() + size, rows * sizeof(Row));
        prefaulted_ = size + rows;
    }

    // Null for a side whose items read nothing.
    static const Value* kept_row(const Side& side, uint32_t i) {
        if (side.columns.empty()) return nullptr;
        return side.kept[i / kKeptRows].get() + (i & (kKeptRows - 1)) * side.columns.size();
    }

    // The joined table indexed, the FROM table scanned in order.
    DbResult<void> probe_joined_index() {
        Side& from = sides_[0];
        Side& joined = sides_[1];
        JoinKeyIndex index;
        if (auto r = scan(joined, [&](const std::vector<Value>& v) {
                if (!v[joined.key].is_null()) index.add(v[joined.key], keep(joined, v));
                return true;
            });
            !r)
            return r;
        index.finish();
        // The FROM rows are not counted before they are read: their table's leaves hold about
        // as many rows as the joined table's do, and each meets the joined rows of one key,
        // on average. A quarter more keeps a close guess from growing the list at its end.
        if (leaves_ && index.distinct() > 0) {
            const double per_leaf =
                static_cast<double>(joined.scanned) / static_cast<double>(std::max<uint64_t>(leaves_->second, 1));
            const double per_key = static_cast<double>(index.size()) / static_cast<double>(index.distinct());
            const double guess = static_cast<double>(leaves_->first) * per_leaf * per_key * 1.25;
            reserve_output(static_cast<uint64_t>(std::min(guess, static_cast<double>(kMostReserved))));
        }
        return scan(from, [&](const std::vector<Value>& v) {
            for (uint32_t k : index.find(v[from.key]))
                if (!emit<true>(v.data(), kept_row(joined, k))) return false;
            return true;
        });
    }

    // The FROM table indexed, the joined table scanned; each FROM row's partners gathered in
    // the joined table's order, then put out in FROM order.
    DbResult<void> probe_from_index() {
        Side& from = sides_[0];
        Side& joined = sides_[1];
        JoinKeyIndex index;
        if (auto r = scan(from, [&](const std::vector<Value>& v) {
                if (!v[from.key].is_null()) index.add(v[from.key], keep(from, v));
                return true;
            });
            !r)
            return r;
        index.finish();
        std::vector<std::pair<uint32_t, uint32_t>> pairs;  // (FROM row, joined row), in the joined table's order
        if (auto r = scan(joined, [&](const std::vector<Value>& v) {
                const std::span<const uint32_t> lefts = index.find(v[joined.key]);
                if (lefts.empty()) return true;
                const uint32_t k = keep(joined, v);
                for (uint32_t l : lefts) pairs.emplace_back(l, k);
                return true;
            });
            !r)
            return r;
        // Counting sort by FROM row, stable, so each FROM row's partners keep their order.
        std::vector<size_t> start(size_t{from.rows} + 1, 0);
        for (const auto& p : pairs) ++start[p.first + 1];
        for (size_t l = 0; l < from.rows; ++l) start[l + 1] += start[l];
        std::vector<uint32_t> partners(pairs.size());
        {
            std::vector<size_t> at(start.begin(), start.end() - 1);
            for (const auto& p : pairs) partners[at[p.first]++] = p.second;
        }
        reserve_output(pairs.size());
        for (size_t l = 0; l < from.rows; ++l)
            for (size_t i = start[l]; i < start[l + 1]; ++i)
                if (!emit<false>(kept_row(from, static_cast<uint32_t>(l)), kept_row(joined, partners[i]))) return {};
        return {};
    }

    static constexpr size_t kKeptRows = 1024;  // a power of two
    // A guess is trusted this far (40 MiB of list); a larger result grows the list as it goes.
    static constexpr uint64_t kMostReserved = uint64_t{1} << 20;
    static constexpr size_t kPrefaultRows = (size_t{256} << 10) / sizeof(Row);

    Pager& pager_;
    const stmt::Select& s_;
    const DirectProjection& d_;
    const JoinStepPlan& step_;
    const FunctionRegistry* reg_;
    ColumnNames out_names_;
    std::array<Side, 2> sides_;
    std::vector<size_t> slots_;  // each item's place among its side's columns
    std::vector<Row> out_;
    uint64_t skipped_ = 0;
    size_t prefaulted_ = 0;  // out_'s rows up to here are mapped (or too few to ask for)
    platform::FreshBlockPrefaulter fresh_;  // the heap blocks of the output rows' values
    std::optional<std::pair<uint64_t, uint64_t>> leaves_;  // of the FROM and the joined table
};

}  // namespace

DbResult<JoinPlan> plan_stored_join(const EngineState& state, const stmt::Select& s, const TableDef& from,
                                    const ConditionTree* where) {
    JoinPlan plan;
    plan.from = from;
    std::vector<JoinClause> clauses;
    if (s.join) clauses.push_back(*s.join);
    for (const auto& j : s.extra_joins) clauses.push_back(j);
    for (const auto& c : from.columns) plan.joined_names.push_back(fmt::format("{}.{}", from_qualifier(s), c.name));
    std::vector<TableDef> tables{from};
    for (const JoinClause& j : clauses) {
        const TableDef* t = state.catalog.get_table(j.table);
        if (!t) return std::unexpected(DbError::table_not_found(j.table));
        JoinStepPlan step;
        step.clause = j;
        step.table = *t;
        step.keep_left = j.is_left || j.join_type == JoinType::Left || j.join_type == JoinType::Full;
        step.keep_right = j.join_type == JoinType::Right || j.join_type == JoinType::Full;
        if (j.join_type != JoinType::Cross) {
            TableDef as_named = *t;  // a key qualified by the step's name names its table
            as_named.name = join_qualifier(j);
            auto [l, r] = orient_key(plan.joined_names, from_qualifier(s), as_named, j);
            if (l && r) {
                step.left_key = l;
                step.right_key = r;
            }
        }
        for (const auto& c : t->columns) plan.joined_names.push_back(fmt::format("{}.{}", join_qualifier(j), c.name));
        tables.push_back(*t);
        plan.steps.push_back(std::move(step));
    }
    // The split resolves names against the tables as written in the statement.
    std::vector<TableDef> as_written = tables;
    as_written[0].name = from_qualifier(s);
    for (size_t i = 0; i < clauses.size(); ++i) as_written[i + 1].name = join_qualifier(clauses[i]);
    if (where) {
        std::vector<ConditionTree> conjuncts = flatten_and_chain(*where);
        for (ConditionTree& c : conjuncts)
            if (auto owner = condition_table(c, as_written)) convert_condition_literals(c, as_written[*owner]);
        auto converted = conjoin_conditions(std::move(conjuncts));
        TableSplit split = split_condition_by_table(*converted, as_written, clauses);
        plan.from_pushed = std::move(split.first);
        for (size_t i = 0; i < plan.steps.size() && i < split.per_join.size(); ++i)
            plan.steps[i].pushed = std::move(split.per_join[i]);
        plan.residual = std::move(split.residual);
    }
    plan.direct = plan_direct(s, plan);
    return plan;
}

DbResult<JoinOutput> run_stored_join(EngineState& state, Pager& pager, const stmt::Select& s, const JoinPlan& plan) {
    JoinOutput out;
    if (plan.direct) {
        auto rows = plan.direct->hashed ? HashedDirect(state, pager, s, plan).run() : run_direct(state, pager, s, plan);
        if (!rows) return std::unexpected(rows.error());
        out.rows = std::move(*rows);
        out.final = true;
        return out;
    }
    const std::optional<uint64_t> as_of = s.as_of_timestamp;
    auto names_of = [&](size_t first, size_t count) {
        return make_column_names(std::vector<std::string>(plan.joined_names.begin() + static_cast<ptrdiff_t>(first),
                                                          plan.joined_names.begin() +
                                                              static_cast<ptrdiff_t>(first + count)));
    };
    size_t width = plan.from.columns.size();
    auto rows = read_table_rows(state, pager, plan.from, names_of(0, width), as_of,
                                plan.from_pushed ? &*plan.from_pushed : nullptr);
    if (!rows) return std::unexpected(rows.error());
    std::vector<Row> current = std::move(*rows);
    for (const JoinStepPlan& step : plan.steps) {
        const size_t right_width = step.table.columns.size();
        auto right = read_table_rows(state, pager, step.table, names_of(width, right_width), as_of,
                                     step.pushed ? &*step.pushed : nullptr);
        if (!right) return std::unexpected(right.error());
        current = join_step(current, width, *right, right_width, step, names_of(0, width + right_width), pager);
        if (pager.interrupt_requested()) return std::unexpected(statement_interrupted());
        width += right_width;
    }
    if (plan.residual) {
        const FunctionRegistry* reg = state.functions.get();
        std::erase_if(current, [&](const Row& r) { return !eval_condition(r, *plan.residual, reg); });
        if (pager.interrupt_requested()) return std::unexpected(statement_interrupted());
    }
    out.rows = std::move(current);
    return out;
}

}  // namespace pelmora
