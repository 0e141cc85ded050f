/*
 * Builds the callbacks that a table scan runs on stored records, and the keys under which index
 * entries are filed. A callback decodes the payload, drops the row if its test fails and otherwise
 * adds it to the caller's output; it returns true to go on, false once a limit is reached, or the
 * error of a failed step. Rows are decoded either whole or, under a column mask, into a scratch
 * vector that is then moved into the output. Outputs and scratch vectors are captured by reference
 * and have to outlive the callback.
 */
#include "pelmora/query/query_visitors.h"

#include <fmt/format.h>

#include "pelmora/btree/record_codec.h"
#include "pelmora/catalog/value_json.h"
#include "pelmora/expressions/condition_eval.h"
#include "pelmora/expressions/condition_helpers.h"
#include "pelmora/query/select_items.h"
#include "pelmora/pager/stable_hash.h"

namespace pelmora {

namespace {

Row to_row(RecordRow&& r) { return Row(std::move(r.columns), std::move(r.values)); }

}  // namespace

// The output names are worked out once, when the callback is made. The limit counts what out
// already holds and is tested twice: with a limit of 0 the first call stops before decoding, and
// with 2 the call that adds the second row ends the scan.
ScanCallback query_projected_rows_cb(const ColumnNames& columns, const RowTest* test,
                                     const std::vector<std::string>& items, const FunctionRegistry* registry,
                                     std::optional<size_t> limit, std::vector<Row>& out) {
    return [&columns, test, &items, registry, limit, &out,
            names = names_for_items(items)](uint64_t, std::span<const uint8_t> payload) -> DbResult<bool> {
        if (limit && out.size() >= *limit) return false;
        auto rec = decode_row(payload, columns);
        if (!rec) return std::unexpected(rec.error());
        Row row = to_row(std::move(*rec));
        // The test sees the row before projection, so it can use columns that are not selected. A
        // null pointer and an empty test both let the row through.
        if (test && *test && !(*test)(row)) return true;
        auto projected = project_row_named(items, names, row, registry);
        if (!projected) return std::unexpected(projected.error());
        out.push_back(std::move(*projected));
        return !limit || out.size() < *limit;
    };
}

ScanCallback query_indexed_filter_cb(const IndexedFilter& f, std::vector<Value>& scratch,
                                     std::vector<std::pair<int64_t, std::vector<Value>>>& out) {
    return [f, &scratch, &out](uint64_t, std::span<const uint8_t> payload) -> DbResult<bool> {
        if (auto r = decode_record(payload, f.mask, scratch); !r) return std::unexpected(r.error());
        // The output pairs a row with an int64 key, so records whose key value is absent or not an
        // integer are left out.
        if (f.key_pos >= scratch.size() || scratch[f.key_pos].kind() != Value::Kind::Integer) return true;
        if (!row_matches_condition(scratch, f.names, f.table, f.condition, f.positional)) return true;
        // The key has to be read before the values are moved away. The next record then starts
        // with a fresh scratch vector.
        const int64_t key = scratch[f.key_pos].as_integer();
        out.emplace_back(key, std::move(scratch));
        scratch = {};
        return true;
    };
}

ScanCallback query_rows_cb(const ColumnNames& columns, const RowTest* test, std::vector<Row>& out) {
    return [&columns, test, &out](uint64_t, std::span<const uint8_t> payload) -> DbResult<bool> {
        auto rec = decode_row(payload, columns);
        if (!rec) return std::unexpected(rec.error());
        Row row = to_row(std::move(*rec));
        if (test && *test && !(*test)(row)) return true;
        out.push_back(std::move(row));
        return true;
    };
}

// Without a mask only row_test is used, and with one only values_test, so the caller has to supply
// the test that fits the path.
ScanCallback query_rows_compare_cb(const ColumnNames& columns, const std::vector<bool>* mask, const RowTest* row_test,
                                   const ValuesTest* values_test, std::vector<Value>& scratch, std::vector<Row>& out) {
    if (!mask) return query_rows_cb(columns, row_test, out);
    return [&columns, mask, values_test, &scratch, &out](uint64_t, std::span<const uint8_t> payload) -> DbResult<bool> {
        if (auto r = decode_record(payload, *mask, scratch); !r) return std::unexpected(r.error());
        // A record with fewer values than the table has columns is padded, so that the test and
        // the row find one value per column.
        if (scratch.size() < columns->size()) scratch.resize(columns->size());
        if (values_test && *values_test && !(*values_test)(scratch)) return true;
        out.emplace_back(columns, std::move(scratch));
        scratch = {};
        return true;
    };
}

ScanCallback select_rows_ranked_cb(const RankedScan& s, std::vector<Value>& scratch, std::vector<Row>& out) {
    // The condition with the full-text comparisons answered true and answered false: the
    // per-row replacement comes down to choosing one of the two.
    std::optional<ConditionTree> with_hit, without_hit;
    if (s.condition && s.hits) {
        with_hit = replace_column_conditions(*s.condition, s.fulltext_column, true);
        without_hit = replace_column_conditions(*s.condition, s.fulltext_column, false);
    }
    return [s, &scratch, &out, with_hit = std::move(with_hit), without_hit = std::move(without_hit)](
               uint64_t key, std::span<const uint8_t> payload) -> DbResult<bool> {
        if (s.limit && out.size() >= *s.limit) return false;
        Row row;
        if (s.mask) {
            if (auto r = decode_record(payload, *s.mask, scratch); !r) return std::unexpected(r.error());
            if (scratch.size() < s.columns->size()) scratch.resize(s.columns->size());
            // The compiled test takes precedence over the condition tree; with neither, the row is
            // kept.
            if (s.compiled ? !s.compiled->test(scratch) : s.condition && !eval_condition_indexed(scratch, s.table, *s.condition))
                return true;
            row = Row(s.columns, std::move(scratch));
            scratch = {};
        } else {
            auto rec = decode_row(payload, s.columns);
            if (!rec) return std::unexpected(rec.error());
            row = to_row(std::move(*rec));
            if (s.condition) {
                const ConditionTree* c = s.condition;
                // Both variants were built, since hits and a condition are present here. A row
                // outside the hits can still pass through another part of the condition, such as
                // the other side of an OR.
                if (s.hits) c = s.hits->contains(key) ? &*with_hit : &*without_hit;
                if (!eval_condition(row, *c, s.registry)) return true;
            }
        }
        if (s.hits && s.ranked_names) {
            auto it = s.hits->find(key);
            const double score = it == s.hits->end() ? 0.0 : it->second;
            // The resize fixes where the scores go: with 3 columns the two copies land at
            // positions 3 and 4, and ranked_names has to name them there. A row outside the hits
            // scores 0.0.
            row.values.resize(s.columns->size());
            row.values.push_back(Value::real(score));
            row.values.push_back(Value::real(score));
            row.columns = *s.ranked_names;
        }
        out.push_back(std::move(row));
        return !s.limit || out.size() < *s.limit;
    };
}

ScanCallback dml_target_rows_cb(const ColumnNames& columns, const RowTest* test,
                                std::vector<std::pair<int64_t, Row>>& out) {
    return query_id_rows_cb(columns, test, out);
}

ScanCallback dml_target_rows_filtered_cb(const ColumnNames& columns, const ConditionTree& condition,
                                         const FunctionRegistry* registry, std::vector<std::pair<int64_t, Row>>& out) {
    return [&columns, &condition, registry, &out](uint64_t key, std::span<const uint8_t> payload) -> DbResult<bool> {
        auto rec = decode_row(payload, columns);
        if (!rec) return std::unexpected(rec.error());
        Row row = to_row(std::move(*rec));
        if (!eval_condition(row, condition, registry)) return true;
        // The cast brings back negative keys, which the scan passes as large unsigned numbers:
        // 18446744073709551615 becomes -1.
        out.emplace_back(static_cast<int64_t>(key), std::move(row));
        return true;
    };
}

// create_index_row_cb files entries under this hash and index_lookup finds them by it. If the hash
// of one kind changed, entries already stored under the old one would no longer be found.
uint64_t index_bucket_key(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return stable_hash_value(StableValueRef::null());
        case Value::Kind::Integer: return stable_hash_value(StableValueRef::of_integer(v.as_integer()));
        case Value::Kind::Real: return stable_hash_value(StableValueRef::of_real(v.as_real()));
        case Value::Kind::Text: return stable_hash_value(StableValueRef::of_text(v.as_text()));
        case Value::Kind::Blob: {
            const auto& b = v.as_blob();
            return stable_hash_value(StableValueRef::of_blob(std::as_bytes(std::span(b.data(), b.size()))));
        }
        case Value::Kind::Vector: return stable_hash_value(StableValueRef::of_vector(v.as_vector()));
    }
    return 0;
}

std::optional<IndexKey> index_key_for_row(const Row& row, const std::vector<std::string>& terms,
                                          const FunctionRegistry* registry) {
    TermEvaluator eval = [&row, registry](std::string_view term, const IndexKeyRow&) -> std::optional<Value> {
        // A term that names a column takes its value directly; another, such as lower(name), is
        // evaluated as an expression on the row. A failed evaluation gives no value instead of an
        // error.
        if (auto v = row_value_by_reference(row, term)) return v;
        auto r = eval_operand_text(row, term, term, registry);
        if (!r) return std::nullopt;
        return std::move(*r);
    };
    return build_index_key(IndexKeyRow{row.names(), row.values}, terms, eval);
}

ScanCallback create_index_row_cb(const IndexBuild& b, std::unordered_map<uint64_t, IndexBucket>& buckets) {
    return [b, &buckets, names = make_column_names(b.table_columns),
            terms = b.index.key_terms()](uint64_t key, std::span<const uint8_t> payload) -> DbResult<bool> {
        if (terms.empty() || (terms.size() == 1 && terms[0].empty())) return true;
        auto rec = decode_record_columns(payload, b.table_columns);
        if (!rec) return std::unexpected(rec.error());
        const Row row = to_row(std::move(*rec));
        if (b.predicate && !eval_condition(row, *b.predicate, b.registry)) return true;
        auto k = index_key_for_row(row, terms, b.registry);
        if (!k) return true;
        IndexBucket& bucket = buckets[index_bucket_key(k->value)];
        // Keys with a NULL in some term may repeat, so (1, NULL) can occur twice in a unique
        // index. The search comes before the insert, or the row would find its own entry.
        if (b.index.unique && k->all_non_null) {
            if (auto ids = bucket.find(k->value); ids && !ids->empty()) {
                std::string cols;
                for (size_t i = 0; i < terms.size(); ++i) cols += (i ? ", " : "") + terms[i];
                return std::unexpected(DbError::constraint(fmt::format(
                    "UNIQUE index '{}' failed: duplicate key in {}({})", b.index.name, b.index.table, cols)));
            }
        }
        bucket.insert(k->value, key);
        return true;
    };
}

}  // namespace pelmora
