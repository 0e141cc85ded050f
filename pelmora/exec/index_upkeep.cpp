// Secondary-index keys and the upkeep every stored or removed row version goes through.
#include <cstring>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/index_bucket.h"
#include "pelmora/btree/record_codec.h"
#include "pelmora/exec/condition_eval.h"
#include "pelmora/exec/condition_subqueries.h"
#include "pelmora/exec/condition_tree.h"
#include "pelmora/exec/literal_conversion.h"
#include "pelmora/exec/row_writes.h"
#include "pelmora/exec/select_items.h"
#include "pelmora/pager/stable_hash.h"

namespace pelmora {

// Gives the number an index entry is filed under: add_to_index and index_remove_row both use it as
// the bucket's key in the index tree. Changing how a kind is hashed would leave stored buckets
// under numbers these functions no longer compute.
uint64_t stable_hash_of(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return stable_hash_value(StableValueRef::null());
        case Value::Kind::Integer: return stable_hash_value(StableValueRef::of_integer(v.as_integer()));
        case Value::Kind::Real: return stable_hash_value(StableValueRef::of_real(v.as_real()));
        case Value::Kind::Text: return stable_hash_value(StableValueRef::of_text(v.as_text()));
        case Value::Kind::Blob: {
            const auto& b = v.as_blob();
            return stable_hash_value(StableValueRef::of_blob(std::as_bytes(std::span(b.data(), b.size()))));
        }
        case Value::Kind::Vector: {
            const auto& f = v.as_vector();
            return stable_hash_value(StableValueRef::of_vector(std::span(f.data(), f.size())));
        }
    }
    return 1;
}

// Builds the key of one row from the index's terms, each either a column or an expression. None
// means the row has no key, and the upkeep functions below then leave it out of the index.
std::optional<IndexKey> index_key_for(const Row& row, const std::vector<std::string>& terms) {
    // Expression terms see the row itself, so JSON paths and function calls key alike
    // in upkeep, constraint checks and lookups.
    TermEvaluator eval = [&row](std::string_view term, const IndexKeyRow&) -> std::optional<Value> {
        // A plain column reference is tried first; other terms are evaluated as expression text,
        // with no alternative name and no function registry.
        if (auto v = row_value_by_reference(row, term)) return v;
        auto r = eval_operand_text(row, term, "", nullptr);
        // An evaluation error is not passed on from here: the term simply has no value.
        if (!r) return std::nullopt;
        return std::move(*r);
    };
    return build_index_key(IndexKeyRow{row.names(), row.values}, terms, eval);
}

// Tells whether a row belongs in a partial index. An index without a predicate takes every row.
// Otherwise the predicate is parsed through the cache, its subqueries are materialized, its
// literals are fitted to the table's columns and the result is evaluated on the row. A failure in
// parsing or in the subqueries is returned as an error, not taken as false.
DbResult<bool> index_predicate_holds(EngineState& state, Pager& pager, const IndexDef& index, const Row& row) {
    if (!index.predicate_sql) return true;
    auto where = parse_expression_cached(state, *index.predicate_sql);
    if (!where) return std::unexpected(where.error());
    auto cond = materialize_expr_subqueries(state, pager, *where, {});
    if (!cond) return std::unexpected(cond.error());
    // `WHERE price = 10` holds for a stored 10.0, as the same condition in a query does.
    if (const TableDef* t = state.catalog.get_table(index.table)) convert_condition_literals(*cond, *t);
    return eval_condition(row, *cond, nullptr);
}

// Table names are compared through catalog_key on both sides, so the spelling used by the
// statement need not equal the one stored in the definition.
std::vector<IndexDef> table_index_defs(const EngineState& state, std::string_view table) {
    std::vector<IndexDef> out;
    for (auto& d : state.catalog.index_defs()) {
        if (catalog_key(d.table) == catalog_key(table)) out.push_back(std::move(d));
    }
    return out;
}

namespace {

// Writes a changed bucket back under its hash. A bucket left without entries is deleted from the
// tree instead of being stored empty.
DbResult<void> store_bucket(Pager& pager, uint32_t root, uint64_t h, const IndexBucket& bucket) {
    if (bucket.entries.empty()) {
        auto d = btree_delete(pager, root, h);
        if (!d) return std::unexpected(d.error());
        return {};
    }
    auto bytes = encode_index_bucket(bucket);
    if (!bytes) return std::unexpected(bytes.error());
    return btree_insert(pager, root, h, *bytes);
}

// Reads the bucket for the key's hash, or starts an empty one, adds the entry and writes the
// bucket back. Different keys can have the same hash and then share a bucket, so the key itself
// goes in beside the row id.
DbResult<void> add_to_index(Pager& pager, const IndexDef& index, const Value& key, uint64_t row_id) {
    const uint64_t h = stable_hash_of(key);
    auto bucket = read_index_bucket(pager, index.root_page, h);
    if (!bucket) return std::unexpected(bucket.error());
    IndexBucket b = *bucket ? std::move(**bucket) : IndexBucket{};
    b.insert(key, row_id);
    return store_bucket(pager, index.root_page, h, b);
}

}  // namespace

// Adds a stored row to each index of its table whose predicate holds and for which it has a key.
// The first error ends the loop, and entries already added to earlier indexes stay, so undoing
// them is left to the caller.
DbResult<void> index_insert_row(EngineState& state, Pager& pager, std::string_view table, const Row& row,
                                uint64_t row_id) {
    if (!state.catalog.table_has_indexes(table)) return {};
    for (const IndexDef& index : table_index_defs(state, table)) {
        auto holds = index_predicate_holds(state, pager, index, row);
        if (!holds) return std::unexpected(holds.error());
        if (!*holds) continue;
        auto key = index_key_for(row, index.key_terms());
        if (!key) continue;
        if (auto r = add_to_index(pager, index, key->value, row_id); !r) return r;
    }
    return {};
}

// Takes a row version out of the indexes by computing predicate and key again from the row passed
// in. That must be the version that was indexed: with changed values the hash would lead to
// another bucket and the old entry would remain.
DbResult<void> index_remove_row(EngineState& state, Pager& pager, std::string_view table, const Row& row,
                                uint64_t row_id) {
    if (!state.catalog.table_has_indexes(table)) return {};
    for (const IndexDef& index : table_index_defs(state, table)) {
        auto holds = index_predicate_holds(state, pager, index, row);
        if (!holds) return std::unexpected(holds.error());
        if (!*holds) continue;
        auto key = index_key_for(row, index.key_terms());
        if (!key) continue;
        const uint64_t h = stable_hash_of(key->value);
        auto bucket = read_index_bucket(pager, index.root_page, h);
        if (!bucket) return std::unexpected(bucket.error());
        // No bucket under this hash means there is nothing to remove, which is not an error.
        if (!*bucket) continue;
        (*bucket)->remove(key->value, row_id);
        if (auto r = store_bucket(pager, index.root_page, h, **bucket); !r) return r;
    }
    return {};
}

// Fills an index from the rows already in the table, applying the same predicate and key rules as
// index_insert_row, so that a later index_remove_row finds these entries.
DbResult<void> fill_index(EngineState& state, Pager& pager, const TableDef& table, const IndexDef& index) {
    std::vector<std::string> names;
    for (const auto& c : table.columns) names.push_back(c.name);
    ColumnNames cols = make_column_names(std::move(names));
    // The cells are all collected before the first index write, so memory use grows with the size
    // of the table.
    auto cells = btree_collect_all(pager, table.root_page);
    if (!cells) return std::unexpected(cells.error());
    for (const auto& cell : *cells) {
        auto rec = decode_row(cell.payload, cols);
        if (!rec) return std::unexpected(rec.error());
        Row row(cols, std::move(rec->values));
        auto holds = index_predicate_holds(state, pager, index, row);
        if (!holds) return std::unexpected(holds.error());
        if (!*holds) continue;
        auto key = index_key_for(row, index.key_terms());
        if (!key) continue;
        // The cell's row id goes into the entry, tying it to the table row it came from.
        if (auto r = add_to_index(pager, index, key->value, cell.row_id); !r) return r;
    }
    return {};
}

}  // namespace pelmora
