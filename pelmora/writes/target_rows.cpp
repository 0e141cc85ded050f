// Target rows of UPDATE and DELETE: the INTEGER key's range, else the widest usable
// secondary index on equalities, else a full scan; every candidate is tested with the
// whole condition.
#include "pelmora/writes/target_rows.h"

#include "pelmora/btree/btree.h"
#include "pelmora/btree/index_bucket.h"
#include "pelmora/btree/record_codec.h"
#include "pelmora/expressions/condition_eval.h"
#include "pelmora/expressions/condition_helpers.h"
#include "pelmora/query/condition_subqueries.h"
#include "pelmora/expressions/literal_conversion.h"
#include "pelmora/expressions/value_helpers.h"
#include "pelmora/expressions/value_key_set.h"
#include "pelmora/query/planner.h"
#include "pelmora/writes/write_support.h"
#include "pelmora/state/text_scan.h"
#include "platform/unicode.h"

namespace pelmora {

using namespace exec_detail;
using exec_text::ieq;

namespace {

// The common end of every access path: each candidate goes through take, which tests it and
// appends it to out. It holds references to names and out, so both must outlive it. A null cond
// accepts every candidate.
struct Collector {
    const ColumnNames& names;
    const ConditionTree* cond;
    const FunctionRegistry* registry;
    TargetRows& out;
    bool keep_rows = true;

    DbResult<void> take(uint64_t id, std::span<const uint8_t> payload) {
        // With nothing to test and no row wanted, the id is enough and the payload is not decoded.
        if (!cond && !keep_rows) {
            out.emplace_back(id, Row(names, {}));
            return {};
        }
        auto rec = decode_row(payload, names);
        if (!rec) return std::unexpected(rec.error());
        Row row(names, std::move(rec->values));
        // Access paths may offer more rows than match; this test is what makes the result exact.
        if (cond && !eval_condition(row, *cond, registry)) return {};
        // When rows are not kept, the entry still pairs the id with a Row that has the names but
        // no values, so callers must not read columns from it.
        out.emplace_back(id, keep_rows ? std::move(row) : Row(names, {}));
        return {};
    }
};

DbResult<void> full_scan(Pager& pager, const TableDef& def, Collector& c) {
    return btree_scan_all(pager, def.root_page, [&](uint64_t id, std::span<const uint8_t> payload) -> DbResult<bool> {
        // Returning true keeps the scan going; a failed decode ends it with that error.
        if (auto r = c.take(id, payload); !r) return std::unexpected(r.error());
        return true;
    });
}

// An IN list's column text without the target table's name before it.
std::string_view in_list_column(const TableDef& def, std::string_view column) {
    const size_t n = def.name.size();
    // For table items, "items.id" becomes "id". A bare "items." has nothing after the dot and
    // comes back unchanged, as does a name with another table before the dot.
    if (column.size() > n + 1 && column[n] == '.' && ieq(column.substr(0, n), def.name)) return column.substr(n + 1);
    return column;
}

// More listed values than these take the scan, as SELECT's lists do.
constexpr size_t kListedKeysMax = 512;
// Lower than the limit for key lists, because each listed value here costs an index lookup of its
// own. A list of 128 values is still used, one of 129 is not.
constexpr size_t kListedIndexValuesMax = 128;

}  // namespace

// Finds candidate ids from the first usable IN list, or from the branches of a top-level OR. No
// value means no such shortcut applies and the caller must scan; an empty vector means that no row
// can match. The ids are only candidates, as the rest of the condition is not tested here.
DbResult<std::optional<std::vector<uint64_t>>> listed_target_row_ids(EngineState& state, Pager& pager,
                                                                     const TableDef& def, const WhereExpr& where) {
    using Answer = std::optional<std::vector<uint64_t>>;
    const auto k = row_id_key_column(def);
    // Stays null unless the row id column is an INTEGER. A list on a key of another type takes the
    // index route below.
    const ColumnDef* key = k && def.columns[*k].data_type.kind == DataType::Kind::Integer ? &def.columns[*k] : nullptr;
    std::vector<const where::InList*> lists;
    collect_in_list_conjuncts(where, lists);
    for (const where::InList* in : lists) {
        const std::string_view column = in_list_column(def, in->column);
        std::vector<uint64_t> ids;
        if (key && ieq(column, key->name)) {
            // An overlong list only rules itself out; the next list may still serve, since any one
            // conjunct bounds the result.
            if (in->values.size() > kListedKeysMax) continue;
            for (int64_t id : sorted_rowids_from_set(build_value_key_set(in->values)))
                ids.push_back(static_cast<uint64_t>(id));
        } else {
            if (in->values.size() > kListedIndexValuesMax) continue;
            auto index = index_for_query_column(state.catalog, def.name, column, &where);
            if (!index) continue;
            for (const Value& v : in->values) {
                // Equality with NULL is never true, so a NULL in the list can add no row.
                if (v.is_null()) continue;
                auto found = index_lookup(pager, *index, v);
                if (!found) return std::unexpected(found.error());
                ids.insert(ids.end(), found->begin(), found->end());
            }
        }
        // Values listed twice bring the same ids twice from an index, and a repeated id would make
        // its row a target twice. The order is unsigned: key -1 has become 18446744073709551615
        // and sorts last.
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        return Answer{std::move(ids)};
    }
    if (!where.is<where::Or>()) return Answer{};
    const TableStats stats = stats_or_default(state.catalog, def.name);
    return or_branch_row_ids(state, pager, def.name, def.columns, where, stats.row_count);
}

// Only picks the path and reads no rows. A usable bound on the INTEGER key wins before any index
// is looked at, however selective that index might be.
TargetAccess choose_target_access(const EngineState& state, const TableDef& def, const WhereExpr* where) {
    TargetAccess access;
    if (!where) return access;
    // INTEGER key range.
    if (auto k = row_id_key_column(def); k && def.columns[*k].data_type.kind == DataType::Kind::Integer) {
        IntegerKeyRange range;
        collect_integer_bounds(*where, def.columns[*k].name, range);
        // Contradictory bounds, such as a lower of 9 with an upper of 3, match nothing, so the
        // table need not be read.
        if (range.empty || (range.used && range.lower && range.upper && *range.upper < *range.lower)) {
            access.kind = TargetAccess::Kind::Nothing;
            return access;
        }
        if (range.used) {
            // One bound is enough; the other stays unset and leaves that end open.
            access.kind = TargetAccess::Kind::KeyRange;
            access.lower = range.lower;
            access.upper = range.upper;
            return access;
        }
    }
    // Secondary index on equalities: the widest qualifying one, the last among equals.
    EqualityMap eq;
    collect_equality_constants(*where, eq);
    if (eq.empty()) return access;
    for (IndexDef& index : table_index_defs(state, def.name)) {
        // A partial index lacks the rows outside its predicate, so it may serve only when the
        // condition keeps to the rows it holds.
        if (!partial_index_applies(index, where)) continue;
        auto terms = index.key_terms();
        bool covered = true;
        // The bucket is found by a hash of the whole key, so every term needs an equality: an
        // index on (a, b) is no use for a = 1 alone.
        for (const auto& t : terms) covered = covered && eq.contains(platform::to_lower(t));
        if (!covered) continue;
        if (!access.index || terms.size() >= access.index->key_terms().size()) access.index = std::move(index);
    }
    if (access.index) access.kind = TargetAccess::Kind::Index;
    return access;
}

// The where expression chooses which rows are read, and cond decides which of them are kept. With
// a null cond, everything the chosen path yields is returned untested.
DbResult<TargetRows> find_rows_for_condition(EngineState& state, Pager& pager, const TableDef& def,
                                             const WhereExpr* where, const ConditionTree* cond, bool keep_rows) {
    TargetRows out;
    ColumnNames names = table_column_names(def);
    Collector c{names, cond, state.functions.get(), out, keep_rows};
    const TargetAccess access = choose_target_access(state, def, where);
    switch (access.kind) {
        case TargetAccess::Kind::Nothing: return out;
        case TargetAccess::Kind::AllRows: {
            if (where) {
                auto ids = listed_target_row_ids(state, pager, def, *where);
                if (!ids) return std::unexpected(ids.error());
                if (*ids) {
                    for (uint64_t id : **ids) {
                        auto got = btree_get(pager, def.root_page, id);
                        if (!got) return std::unexpected(got.error());
                        // A listed id need not exist: IN (5, 900) simply skips 900 when no such
                        // row is stored.
                        if (!*got) continue;
                        if (auto r = c.take(id, **got); !r) return std::unexpected(r.error());
                    }
                    return out;
                }
            }
            if (auto r = full_scan(pager, def, c); !r) return std::unexpected(r.error());
            return out;
        }
        case TargetAccess::Kind::KeyRange: {
            // Both bounds are inclusive, so equal ones name a single row and a direct lookup
            // replaces the scan.
            if (access.lower && access.upper && *access.lower == *access.upper) {
                auto got = btree_get(pager, def.root_page, static_cast<uint64_t>(*access.lower));
                if (!got) return std::unexpected(got.error());
                if (*got) {
                    if (auto r = c.take(static_cast<uint64_t>(*access.lower), **got); !r)
                        return std::unexpected(r.error());
                }
                return out;
            }
            auto scan = btree_scan_signed_range(
                pager, def.root_page, access.lower, access.upper, false,
                [&](uint64_t id, std::span<const uint8_t> payload) -> DbResult<bool> {
                    if (auto r = c.take(id, payload); !r) return std::unexpected(r.error());
                    return true;
                });
            if (!scan) return std::unexpected(scan.error());
            return out;
        }
        case TargetAccess::Kind::Index: break;
    }
    // Collects the same equalities as choose_target_access did. That function yields Index only
    // for a non-null where and a fully covered index, so both dereferences hold and each term has
    // its value in the map.
    EqualityMap eq;
    collect_equality_constants(*where, eq);
    auto terms = access.index->key_terms();
    std::vector<Value> values;
    for (const auto& t : terms) values.push_back(eq[platform::to_lower(t)]);
    // The constants are dressed up as a row whose columns are named after the terms, so the key
    // comes from the same rule that index upkeep uses. A key built differently could hash to
    // another bucket and miss rows.
    auto key = index_key_for(Row(terms, values), terms);
    if (!key) return out;
    auto bucket = read_index_bucket(pager, access.index->root_page, stable_hash_of(key->value));
    if (!bucket) return std::unexpected(bucket.error());
    if (!*bucket) return out;
    // Different values can share a hash, so the bucket is searched again by the value itself.
    auto ids = (*bucket)->find(key->value);
    if (!ids) return out;
    for (uint64_t id : *ids) {
        auto got = btree_get(pager, def.root_page, id);
        if (!got) return std::unexpected(got.error());
        if (!*got) continue;
        if (auto r = c.take(id, **got); !r) return std::unexpected(r.error());
    }
    return out;
}

// Works on a copy, leaving the caller's expression as it was. The converted expression serves to
// choose the access path, while the condition made from it, split into plain and correlated parts,
// serves to test rows. Literals are converted before the subqueries are materialized and again in
// the resulting tree.
DbResult<PreparedWhere> prepare_target_where(EngineState& state, Pager& pager, const TableDef& def,
                                             const WhereExpr& where) {
    WhereExpr converted = where;
    convert_where_literals(converted, def);
    // Subqueries run now, before any row changes; those reading the target row run per
    // candidate, which the other conjuncts have chosen.
    const std::span<const TableDef> outer(&def, 1);
    auto cond = materialize_expr_subqueries(state, pager, converted, outer);
    if (!cond) return std::unexpected(cond.error());
    convert_condition_literals(*cond, def);
    return PreparedWhere{std::move(converted), split_correlated(std::move(*cond))};
}

// Gathers the complete target list before returning, in up to two passes: the plain conjuncts pick
// candidates, then correlated subqueries are run on those alone. If every conjunct is correlated,
// the first pass tests nothing and the second does all the filtering.
DbResult<TargetRows> select_target_rows(EngineState& state, Pager& pager, const TableDef& def,
                                        const std::optional<WhereExpr>& where, bool keep_rows) {
    if (!where) return find_rows_for_condition(state, pager, def, nullptr, nullptr, keep_rows);
    auto prepared = prepare_target_where(state, pager, def, *where);
    if (!prepared) return std::unexpected(prepared.error());
    CorrelatedSplit& split = prepared->split;
    const std::span<const TableDef> outer(&def, 1);
    // Correlated subqueries read the candidate rows, so those are kept whole for them.
    auto rows = find_rows_for_condition(state, pager, def, &prepared->converted, split.plain ? &*split.plain : nullptr,
                                        keep_rows || split.correlated.has_value());
    if (!rows || !split.correlated) return rows;
    // Shared by all candidates of this call, so it is created outside the loop.
    SubqueryCaches caches;
    TargetRows kept;
    for (auto& target : *rows) {
        auto keep = eval_where_subqueries(state, pager, target.second, *split.correlated, outer, caches);
        if (!keep) return std::unexpected(keep.error());
        // The rows moved here are whole even if keep_rows was false, because the correlated pass
        // needed them.
        if (*keep) kept.push_back(std::move(target));
    }
    return kept;
}

}  // namespace pelmora
