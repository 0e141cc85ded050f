// Secondary-index keys and the upkeep every stored or removed row version goes through.
#include <algorithm>
#include <cstring>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/index_bucket.h"
#include "pelmora/btree/record_codec.h"
#include "pelmora/expressions/condition_eval.h"
#include "pelmora/query/condition_subqueries.h"
#include "pelmora/expressions/condition_tree.h"
#include "pelmora/expressions/literal_conversion.h"
#include "pelmora/writes/row_writes.h"
#include "pelmora/query/select_items.h"
#include "pelmora/pager/stable_hash.h"

namespace pelmora {

// Keeps each secondary index tree in step with its table: a row is tested against the index's
// predicate, its terms are evaluated to one key value, and the stable hash of that value names the
// tree cell whose bucket pairs key values with row ids. Single-row calls read, change and store a
// bucket at once. IndexChangeBatch holds back the changes of non-unique indexes and applies them
// bucket by bucket; its own calls flush only past a byte limit, so flush has to be called after
// the last row.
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

std::optional<IndexKey> index_key_for(const Row& row, const std::vector<std::string>& terms) {
    // Expression terms see the row itself, so JSON paths and function calls key alike
    // in upkeep, constraint checks and lookups.
    TermEvaluator eval = [&row](std::string_view term, const IndexKeyRow&) -> std::optional<Value> {
        // A plain column reference is tried first; only a term that resolves to no value this way
        // goes through the expression evaluator.
        if (auto v = row_value_by_reference(row, term)) return v;
        auto r = eval_operand_text(row, term, "", nullptr);
        // The error is dropped here: a term that fails to evaluate counts as one without a value.
        if (!r) return std::nullopt;
        return std::move(*r);
    };
    return build_index_key(IndexKeyRow{row.names(), row.values}, terms, eval);
}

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

std::vector<IndexDef> table_index_defs(const EngineState& state, std::string_view table) {
    std::vector<IndexDef> out;
    for (const IndexDef* d : state.catalog.indexes_on_table(table)) out.push_back(*d);
    return out;
}

namespace {

DbResult<void> store_bucket(Pager& pager, uint32_t root, uint64_t h, const IndexBucket& bucket) {
    // A bucket without entries is never written: its cell is deleted, so a hash with no rows reads
    // as absent.
    if (bucket.entries.empty()) {
        auto d = btree_delete(pager, root, h);
        if (!d) return std::unexpected(d.error());
        return {};
    }
    auto bytes = encode_index_bucket(bucket);
    if (!bytes) return std::unexpected(bytes.error());
    return btree_insert(pager, root, h, *bytes);
}

// Reads the bucket of the key's hash, or starts an empty one, and writes it back whole. Different
// keys with an equal hash share a bucket, which is why the entry carries the key itself. No
// uniqueness is checked here, even for a unique index.
DbResult<void> add_to_index(Pager& pager, const IndexDef& index, const Value& key, uint64_t row_id) {
    const uint64_t h = stable_hash_of(key);
    auto bucket = read_index_bucket(pager, index.root_page, h);
    if (!bucket) return std::unexpected(bucket.error());
    IndexBucket b = *bucket ? std::move(**bucket) : IndexBucket{};
    b.insert(key, row_id);
    return store_bucket(pager, index.root_page, h, b);
}

DbResult<void> remove_from_index(Pager& pager, const IndexDef& index, const Value& key, uint64_t row_id) {
    const uint64_t h = stable_hash_of(key);
    auto bucket = read_index_bucket(pager, index.root_page, h);
    if (!bucket) return std::unexpected(bucket.error());
    // No bucket means no row is stored under this hash, so there is nothing to remove and the call
    // succeeds.
    if (!*bucket) return {};
    (*bucket)->remove(key, row_id);
    return store_bucket(pager, index.root_page, h, **bucket);
}

// The key a row has in an index: none when the index's predicate rules the row out or a
// term has no value.
DbResult<std::optional<IndexKey>> row_index_key(EngineState& state, Pager& pager, const IndexDef& index,
                                                const Row& row) {
    auto holds = index_predicate_holds(state, pager, index, row);
    if (!holds) return std::unexpected(holds.error());
    if (!*holds) return std::optional<IndexKey>{};
    return index_key_for(row, index.key_terms());
}

}  // namespace

DbResult<void> index_insert_row(EngineState& state, Pager& pager, std::string_view table, const Row& row,
                                uint64_t row_id) {
    if (!state.catalog.table_has_indexes(table)) return {};
    for (const IndexDef& index : table_index_defs(state, table)) {
        auto key = row_index_key(state, pager, index, row);
        if (!key) return std::unexpected(key.error());
        if (!*key) continue;
        if (auto r = add_to_index(pager, index, (*key)->value, row_id); !r) return r;
    }
    return {};
}

// Takes the row as it was when indexed: the key is computed again from its values, so for an
// update the old values go here and the new ones to index_insert_row.
DbResult<void> index_remove_row(EngineState& state, Pager& pager, std::string_view table, const Row& row,
                                uint64_t row_id) {
    if (!state.catalog.table_has_indexes(table)) return {};
    for (const IndexDef& index : table_index_defs(state, table)) {
        auto key = row_index_key(state, pager, index, row);
        if (!key) return std::unexpected(key.error());
        if (!*key) continue;
        if (auto r = remove_from_index(pager, index, (*key)->value, row_id); !r) return r;
    }
    return {};
}

namespace {

// Past this many bytes of held-back changes a batch is applied.
constexpr size_t kIndexBatchBytes = size_t{12} << 20;

// Counts just the payload whose size varies; numbers and NULL give 0, as sizeof(Change) already
// covers them. A vector of 3 four-byte floats gives 12.
size_t value_bytes(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Text: return v.as_text().size();
        case Value::Kind::Blob: return v.as_blob().size();
        case Value::Kind::Vector: return v.as_vector().size() * sizeof(float);
        default: return 0;
    }
}

}  // namespace

// The definitions are read once, so an index created later is not seen by this batch; a table
// without indexes leaves the list empty and turns the row calls into no-ops.
IndexChangeBatch::IndexChangeBatch(EngineState& state, Pager& pager, std::string_view table)
    : state_(state), pager_(pager) {
    if (state.catalog.table_has_indexes(table)) indexes_ = table_index_defs(state, table);
}

DbResult<void> IndexChangeBatch::insert_row(const Row& row, uint64_t row_id) { return change(row, row_id, true); }

DbResult<void> IndexChangeBatch::remove_row(const Row& row, uint64_t row_id) { return change(row, row_id, false); }

DbResult<void> IndexChangeBatch::change(const Row& row, uint64_t row_id, bool add) {
    for (const IndexDef& index : indexes_) {
        auto key = row_index_key(state_, pager_, index, row);
        if (!key) return std::unexpected(key.error());
        if (!*key) continue;
        Value& value = (*key)->value;
        // A unique index is changed at once, so a lookup in its tree for the next row sees this
        // one; a held-back change would be invisible there.
        if (index.unique) {
            auto r = add ? add_to_index(pager_, index, value, row_id) : remove_from_index(pager_, index, value, row_id);
            if (!r) return r;
            continue;
        }
        bytes_ += sizeof(Change) + value_bytes(value);
        // Braced initializers run left to right, so the hash is computed before the value is moved
        // away. The rising seq_ records the order of the calls.
        changes_.push_back(Change{stable_hash_of(value), index.root_page, seq_++, add, row_id, std::move(value)});
    }
    if (bytes_ >= kIndexBatchBytes) return flush();
    return {};
}

// Leaves the buckets as if the changes had been applied one by one, with at most one read and one
// store per bucket: three adds under one hash cost one of each. On an error the held-back changes
// stay in the list, while the buckets before it are already stored.
DbResult<void> IndexChangeBatch::flush() {
    // Changes of one bucket keep their order; buckets go in key order, index by index.
    std::sort(changes_.begin(), changes_.end(), [](const Change& a, const Change& b) {
        if (a.root != b.root) return a.root < b.root;
        if (a.hash != b.hash) return a.hash < b.hash;
        // std::sort is not stable, so seq has to settle the order within a bucket.
        return a.seq < b.seq;
    });
    // The inner loop moves i past the whole group, so no step is given here.
    for (size_t i = 0; i < changes_.size();) {
        const uint32_t root = changes_[i].root;
        const uint64_t h = changes_[i].hash;
        auto bucket = read_index_bucket(pager_, root, h);
        if (!bucket) return std::unexpected(bucket.error());
        const bool existed = bucket->has_value();
        IndexBucket b = existed ? std::move(**bucket) : IndexBucket{};
        bool present = existed;  // whether the tree holds the bucket after the changes so far
        bool dirty = false;
        for (; i < changes_.size() && changes_[i].root == root && changes_[i].hash == h; ++i) {
            Change& c = changes_[i];
            // With no bucket stored, removing row 5 and then adding it skips the removal and keeps
            // the entry; adding it and then removing it leaves no entry and present false again.
            if (c.add) {
                b.insert(c.value, c.row_id);
                present = dirty = true;
            } else if (present) {
                // One by one, a removal from an absent bucket stores nothing.
                b.remove(c.value, c.row_id);
                dirty = true;
                present = !b.entries.empty();
            }
        }
        if (!dirty) continue;
        if (b.entries.empty() && !existed) continue;  // added and removed again: never stored
        if (auto r = store_bucket(pager_, root, h, b); !r) return r;
    }
    changes_.clear();
    bytes_ = 0;
    return {};
}

DbResult<void> fill_index(EngineState& state, Pager& pager, const TableDef& table, const IndexDef& index) {
    std::vector<std::string> names;
    for (const auto& c : table.columns) names.push_back(c.name);
    ColumnNames cols = make_column_names(std::move(names));
    // All cells are gathered before the first index write, so the table walk is over when the
    // index tree changes; memory grows with the table, unlike in build_index_tree.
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
        if (auto r = add_to_index(pager, index, key->value, cell.row_id); !r) return r;
    }
    return {};
}

}  // namespace pelmora
