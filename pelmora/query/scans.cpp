/*
 * Builds the callbacks that a table scan runs on each stored record. A callback decodes the
 * payload, applies an optional test and puts its result in an object of the caller; it returns
 * true to go on, false to end the scan early, or an error. Many decode only masked columns into a
 * shared scratch vector, and some then decode the full row for a match. The lambdas keep
 * references and pointers to the caller's columns, masks, tests, scratch and outputs, so these
 * must outlive the scan.
 */
#include "pelmora/query/scans.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "pelmora/catalog/catalog.h"
#include "pelmora/state/exact_vector_index.h"
#include "pelmora/vector/distance.h"

namespace pelmora {

namespace {

// A view over the payload bytes, not a copy; it must not be used after the payload is gone.
std::string_view payload_text(std::span<const uint8_t> payload) {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

Row to_row(RecordRow&& r) { return Row(std::move(r.columns), std::move(r.values)); }

// Turns column positions into a decode mask just long enough for the largest one. Positions {3, 1}
// give false, true, false, true; order and duplicates do not matter.
std::vector<bool> mask_for(const std::vector<size_t>& positions) {
    std::vector<bool> mask;
    for (size_t p : positions) {
        if (p >= mask.size()) mask.resize(p + 1, false);
        mask[p] = true;
    }
    // An empty mask would decode everything; a mask of one false decodes nothing needed.
    if (mask.empty()) mask.push_back(false);
    return mask;
}

// Compares values by position with the key, a position beyond the decoded values counting as NULL.
// Just as many pairs are compared as the shorter list has, whereas keys_match_named refuses lists
// of different length.
bool keys_match_at(const std::vector<Value>& values, const std::vector<size_t>& positions,
                   const std::vector<Value>& key) {
    static const Value kNull;
    const size_t n = std::min(positions.size(), key.size());
    for (size_t i = 0; i < n; ++i) {
        const Value& v = positions[i] < values.size() ? values[positions[i]] : kNull;
        if (!key_value_eq(v, key[i])) return false;
    }
    return true;
}

// The by-name counterpart of keys_match_at: a column the row lacks counts as NULL and so matches a
// NULL key part.
bool keys_match_named(const Row& row, const std::vector<std::string>& names, const std::vector<Value>& key) {
    static const Value kNull;
    if (names.size() != key.size()) return false;
    for (size_t i = 0; i < names.size(); ++i) {
        const Value* v = row_value_named(row, names[i]);
        if (!key_value_eq(v ? *v : kNull, key[i])) return false;
    }
    return true;
}

// Heap order: distance under the IEEE total order with NaN greatest, then arrival.
bool topk_less(const TopKEntry& a, const TopKEntry& b) {
    const bool an = std::isnan(a.distance), bn = std::isnan(b.distance);
    // When exactly one side is NaN, a is less only if b is the NaN one. Settling this first keeps
    // the ordering strict, which the heap and sort algorithms need, because NaN fails every <
    // comparison.
    if (an != bn) return bn;
    if (!an && a.distance != b.distance) return a.distance < b.distance;
    // Arrival breaks ties, so of two equally distant rows the one scanned later counts as worse.
    return a.arrival < b.arrival;
}

}  // namespace

// NULL equals NULL here, unlike in SQL comparison, so a caller that wants NULL keys to match
// nothing must leave them out beforehand. Values of different kinds are never equal: Integer 1
// does not match Real 1.0.
bool key_value_eq(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    if (a.is_null()) return true;
    return a.eq(b);
}

const Value* row_value_named(const Row& row, std::string_view name) { return row.value_by_name(name); }

// Joins the debug texts of the values into one string, which serves as set key for the set
// operations and retain_distinct_rows. An empty list gives "[]".
std::string row_key(const std::vector<Value>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        value_debug(values[i], out);
    }
    out += "]";
    return out;
}

ScanCallback select_rows_cb(const ColumnNames& columns, const RowTest* test, std::optional<size_t> limit,
                            std::vector<Row>& out) {
    return [&columns, test, limit, &out](uint64_t, std::span<const uint8_t> payload) -> DbResult<bool> {
        // Catches a limit of 0, and an `out` that is already full, before any decoding. The return
        // at the end stops the scan on the very row that fills the limit, so no further record is
        // read.
        if (limit && out.size() >= *limit) return false;
        auto rec = decode_row(payload, columns);
        if (!rec) return std::unexpected(rec.error());
        Row row = to_row(std::move(*rec));
        // A null test pointer and an empty test both mean that every row passes; the other
        // callbacks taking a pointer to a test follow the same rule.
        if (test && *test && !(*test)(row)) return true;
        out.push_back(std::move(row));
        return !limit || out.size() < *limit;
    };
}

ScanCallback query_rows_projected_cb(const ColumnNames& columns, const std::vector<bool>& mask,
                                     const ValuesTest* test, std::vector<Value>& scratch, std::vector<Row>& out) {
    return [&columns, &mask, test, &scratch, &out](uint64_t, std::span<const uint8_t> payload) -> DbResult<bool> {
        if (auto r = decode_record(payload, mask, scratch); !r) return std::unexpected(r.error());
        // A record may hold fewer values than the table has columns; padding lets the test and the
        // new row rely on a full set of positions.
        if (scratch.size() < columns->size()) scratch.resize(columns->size());
        if (test && *test && !(*test)(scratch)) return true;
        out.emplace_back(columns, std::move(scratch));
        // The values were moved into the row, so scratch is reset to a known empty vector before
        // the next decode.
        scratch = {};
        return true;
    };
}

ScanCallback query_id_rows_cb(const ColumnNames& columns, const RowTest* test,
                              std::vector<std::pair<int64_t, Row>>& out) {
    return [&columns, test, &out](uint64_t key, std::span<const uint8_t> payload) -> DbResult<bool> {
        auto rec = decode_row(payload, columns);
        if (!rec) return std::unexpected(rec.error());
        Row row = to_row(std::move(*rec));
        if (test && *test && !(*test)(row)) return true;
        // The unsigned cell key is handed on as a signed row id.
        out.emplace_back(static_cast<int64_t>(key), std::move(row));
        return true;
    };
}

// Empties the heap and returns its rows nearest first, NaN distances last. The heap array itself
// is only partly ordered, hence the sort. The arrival counter is not reset.
std::vector<TopKEntry> TopKState::take_sorted() {
    std::vector<TopKEntry> out = std::move(heap);
    heap.clear();
    std::stable_sort(out.begin(), out.end(), topk_less);
    return out;
}

// Keeps the k nearest rows in a max-heap whose front is the worst one kept. A full heap therefore
// needs one comparison with the front to reject a row, and memory stays bounded by k rows however
// long the scan is.
ScanCallback vector_topk_cb(const ColumnNames& columns, const RowTest* test, TopKState& st) {
    return [&columns, test, &st](uint64_t, std::span<const uint8_t> payload) -> DbResult<bool> {
        auto rec = decode_row(payload, columns);
        if (!rec) return std::unexpected(rec.error());
        Row row = to_row(std::move(*rec));
        if (test && *test && !(*test)(row)) return true;
        // Rows whose vector column is absent, NULL or of another kind are passed over and take no
        // arrival number.
        if (st.vector_pos >= row.values.size() || row.values[st.vector_pos].kind() != Value::Kind::Vector)
            return true;
        // The distance is computed before the row is moved into the entry, since it reads the
        // vector inside that row.
        const float d = cosine_distance(st.query, row.values[st.vector_pos].as_vector());
        const uint64_t arrival = st.arrivals;
        // The counter stops at its maximum instead of wrapping, because a wrapped number would
        // rank a late row ahead of earlier ones.
        if (st.arrivals != UINT64_MAX) ++st.arrivals;
        if (st.k == 0) return true;
        TopKEntry entry{std::move(row), arrival, d};
        if (st.heap.size() < st.k) {
            st.heap.push_back(std::move(entry));
            std::push_heap(st.heap.begin(), st.heap.end(), topk_less);
            return true;
        }
        const TopKEntry& top = st.heap.front();
        // Only a strictly smaller distance replaces the worst row, so ties go to the earlier one.
        // With k = 2 and distances 0.4, 0.1, 0.4 the third row is dropped. A NaN never gets into a
        // full heap, but any number displaces a NaN at its front.
        const bool replaces = !std::isnan(d) && (std::isnan(top.distance) || d < top.distance);
        if (replaces) {
            // pop_heap moves the worst entry to the back, where it is overwritten; push_heap then
            // restores the heap order.
            std::pop_heap(st.heap.begin(), st.heap.end(), topk_less);
            st.heap.back() = std::move(entry);
            std::push_heap(st.heap.begin(), st.heap.end(), topk_less);
        }
        return true;
    };
}

ScanCallback temporal_rows_cb(std::string_view table, uint64_t stamp, const ColumnNames& columns,
                              const RowTest* test, std::vector<Row>& out) {
    // The table's key is computed once and stored in the callback, so the `table` view need not
    // outlive this call.
    return [key = catalog_key(table), stamp, &columns, test, &out](uint64_t,
                                                                   std::span<const uint8_t> payload) -> DbResult<bool> {
        auto rec = deserialize_temporal_record(payload_text(payload));
        // Records that do not parse or belong to another table are skipped without an error; a
        // failed decode of a matching version does end the scan.
        if (!rec || catalog_key(rec->table_name) != key) return true;
        // A version is valid from valid_from inclusive to valid_to exclusive. One spanning 10 to
        // 20 is seen at 10 but not at 20, so versions that adjoin never both show.
        if (!(rec->valid_from <= stamp && stamp < rec->valid_to)) return true;
        auto decoded = decode_row(rec->payload, columns);
        if (!decoded) return std::unexpected(decoded.error());
        Row row = to_row(std::move(*decoded));
        if (test && *test && !(*test)(row)) return true;
        out.push_back(std::move(row));
        return true;
    };
}

// Finds the row's version that is still open and prepares its closed form in `slot`. Nothing is
// written to the tree here: the caller gets the cell key and the new record text. If no open
// version exists, `slot` is left as it was.
ScanCallback temporal_close_version_cb(std::string_view table, uint64_t row_id, uint64_t stamp,
                                       std::optional<ClosedVersion>& slot) {
    return [key = catalog_key(table), row_id, stamp, &slot](uint64_t cell_key,
                                                           std::span<const uint8_t> payload) -> DbResult<bool> {
        auto rec = deserialize_temporal_record(payload_text(payload));
        if (!rec || catalog_key(rec->table_name) != key) return true;
        if (rec->row_id != row_id || rec->valid_to != kOpenVersion) return true;
        rec->valid_to = stamp;
        slot = ClosedVersion{cell_key, serialize_temporal_record(*rec)};
        // The first open version ends the scan, so at most one is closed per scan.
        return false;
    };
}

ScanCallback drop_table_fk_check_cb(std::string dropped, const TableDef& child, const TableForeignKey& fk) {
    std::vector<std::string> names;
    for (const auto& c : child.columns) names.push_back(c.name);
    // Names are copied into the callback, so neither `child` nor `fk` has to outlive this call.
    return [dropped = std::move(dropped), child_name = child.name, names = std::move(names),
            fk_columns = fk.columns](uint64_t, std::span<const uint8_t> payload) -> DbResult<bool> {
        auto rec = decode_record_columns(payload, names);
        if (!rec) return std::unexpected(rec.error());
        const Row row = to_row(std::move(*rec));
        for (const auto& col : fk_columns) {
            const Value* v = row_value_named(row, col);
            // A NULL or missing part means the row references nothing, so the scan goes on. The
            // first row with all parts set fails the scan; its values are not looked up in the
            // parent, since any such row blocks the drop.
            if (!v || v->is_null()) return true;
        }
        return std::unexpected(DbError::constraint(
            fmt::format("FOREIGN KEY constraint failed on DROP TABLE '{}': referenced by '{}'", dropped, child_name)));
    };
}

ScanCallback analyze_row_cb(AnalyzeCounters& c) {
    return [&c](uint64_t, std::span<const uint8_t> payload) -> DbResult<bool> {
        // Rows and bytes are counted before decoding, so a record that cannot be decoded still
        // adds to both; it is left out of the column figures and does not end the scan.
        ++c.rows;
        c.bytes += payload.size();
        auto row = decode_record_columns(payload, c.columns);
        if (!row) return true;
        for (size_t i = 0; i < c.columns.size() && i < row->values.size(); ++i) {
            const Value& v = row->values[i];
            if (v.is_null()) {
                // Only columns already present in the maps are counted, so the caller must enter
                // them before the scan.
                if (auto it = c.null_counts.find(c.columns[i]); it != c.null_counts.end()) ++it->second;
            } else if (auto it = c.distinct.find(c.columns[i]); it != c.distinct.end()) {
                // Distinct values are collected as debug text. NULLs go to null_counts instead and
                // never add to the distinct set.
                it->second.insert(value_debug(v));
            }
        }
        return true;
    };
}

// Decodes just the key columns and stops at the first match. `found` is set to true but never to
// false, so the caller must initialise it.
ScanCallback fk_parent_exists_cb(const std::vector<size_t>& positions, const std::vector<Value>& key,
                                 std::vector<Value>& scratch, bool& found) {
    return [&positions, &key, &scratch, &found, mask = mask_for(positions)](
               uint64_t, std::span<const uint8_t> payload) -> DbResult<bool> {
        if (auto r = decode_record(payload, mask, scratch); !r) return std::unexpected(r.error());
        if (!keys_match_at(scratch, positions, key)) return true;
        found = true;
        return false;
    };
}

// Does the same as fk_parent_exists_cb by column name, at the cost of decoding the full row.
ScanCallback fk_parent_exists_by_name_cb(const ColumnNames& table_columns, const std::vector<std::string>& key_columns,
                                         const std::vector<Value>& key, bool& found) {
    return [&table_columns, &key_columns, &key, &found](uint64_t, std::span<const uint8_t> payload) -> DbResult<bool> {
        auto rec = decode_row(payload, table_columns);
        if (!rec) return std::unexpected(rec.error());
        if (!keys_match_named(to_row(std::move(*rec)), key_columns, key)) return true;
        found = true;
        return false;
    };
}

// Collects all matches instead of stopping at the first, since a parent key can have many child
// rows.
ScanCallback fk_collect_matching_rows_cb(const ColumnNames& columns, const std::vector<std::string>& child_columns,
                                         const std::vector<Value>& key, std::vector<std::pair<int64_t, Row>>& out) {
    return [&columns, &child_columns, &key, &out](uint64_t id, std::span<const uint8_t> payload) -> DbResult<bool> {
        auto rec = decode_row(payload, columns);
        if (!rec) return std::unexpected(rec.error());
        Row row = to_row(std::move(*rec));
        if (keys_match_named(row, child_columns, key)) out.emplace_back(static_cast<int64_t>(id), std::move(row));
        return true;
    };
}

ScanCallback fk_collect_rows_by_position_cb(const ColumnNames& columns, const std::vector<size_t>& positions,
                                            const std::vector<Value>& key, std::vector<Value>& scratch,
                                            std::vector<std::pair<int64_t, Row>>& out) {
    return [&columns, &positions, &key, &scratch, &out, mask = mask_for(positions)](
               uint64_t id, std::span<const uint8_t> payload) -> DbResult<bool> {
        // The masked decode comes first, so the full decode further down is paid only for rows
        // that match.
        if (auto r = decode_record(payload, mask, scratch); !r) return std::unexpected(r.error());
        if (!keys_match_at(scratch, positions, key)) return true;
        auto rec = decode_row(payload, columns);
        if (!rec) return std::unexpected(rec.error());
        out.emplace_back(static_cast<int64_t>(id), to_row(std::move(*rec)));
        return true;
    };
}

ScanCallback aggregate_rows_cb(const std::vector<bool>& mask, const ValuesTest* test, std::vector<Value>& scratch,
                               std::vector<AggregateEntry>& entries) {
    return [&mask, test, &scratch, &entries](uint64_t, std::span<const uint8_t> payload) -> DbResult<bool> {
        if (auto r = decode_record(payload, mask, scratch); !r) return std::unexpected(r.error());
        // The test reads the masked values, so `mask` has to cover the columns it uses as well as
        // the aggregated ones.
        if (test && *test && !(*test)(scratch)) return true;
        for (AggregateEntry& e : entries) {
            if (e.star) {
                e.state.count_row();
            } else if (e.position && *e.position < scratch.size()) {
                e.state.update(scratch[*e.position]);
            }
        }
        return true;
    };
}

// Finds or creates the group of each passing row, then updates that group's aggregates. The index
// maps a key to a place in st.groups, which keeps groups in first-seen order: keys a, b, a make
// groups 0 and 1, and the third row goes to 0.
ScanCallback group_by_rows_cb(const std::vector<bool>& mask, const ValuesTest* test, std::vector<Value>& scratch,
                              GroupByState& st) {
    return [&mask, test, &scratch, &st](uint64_t, std::span<const uint8_t> payload) -> DbResult<bool> {
        if (auto r = decode_record(payload, mask, scratch); !r) return std::unexpected(r.error());
        if (test && *test && !(*test)(scratch)) return true;
        // The key buffer is reused from row to row, so it must be emptied first; the group and the
        // index each take their own copy.
        st.scratch_key.clear();
        for (const auto& pos : st.group_positions) {
            st.scratch_key.push_back(pos && *pos < scratch.size() ? scratch[*pos].to_group_key() : Value::null());
        }
        auto it = st.index.find(st.scratch_key);
        size_t gi;
        if (it == st.index.end()) {
            Group g;
            g.key = st.scratch_key;
            // States are created in the order of st.aggregates, because the update loop pairs the
            // two lists by index.
            for (const auto& a : st.aggregates) g.states.push_back(AggregateState::with_flags(a.collect_values, a.distinct));
            // Plain columns take their value from the group's first row; later rows do not change
            // it.
            for (size_t pos : st.plain_positions)
                g.first_values.emplace_back(pos, pos < scratch.size() ? scratch[pos] : Value::null());
            gi = st.groups.size();
            st.groups.push_back(std::move(g));
            st.index.emplace(st.scratch_key, gi);
        } else {
            gi = it->second;
        }
        // The reference is taken only after a possible push_back, which can move the groups in
        // memory. The index stores numbers and not pointers for the same reason.
        Group& g = st.groups[gi];
        for (size_t i = 0; i < st.aggregates.size(); ++i) {
            const auto& a = st.aggregates[i];
            if (a.star) {
                g.states[i].count_row();
            } else if (a.position && *a.position < scratch.size()) {
                g.states[i].update(scratch[*a.position]);
            }
        }
        return true;
    };
}

ScanCallback query_matching_ids_cb(const std::vector<bool>& mask, const ValuesTest& test, std::vector<Value>& scratch,
                                   std::unordered_set<uint64_t>& ids) {
    return [&mask, &test, &scratch, &ids](uint64_t key, std::span<const uint8_t> payload) -> DbResult<bool> {
        if (auto r = decode_record(payload, mask, scratch); !r) return std::unexpected(r.error());
        // The test is called without a check, so it has to hold a callable. The set keeps each id
        // once even if several scans feed it.
        if (test(scratch)) ids.insert(key);
        return true;
    };
}

ScanCallback dml_target_rows_indexed_cb(const ColumnNames& columns, const std::vector<bool>& mask,
                                        const ValuesTest& test, std::vector<Value>& scratch,
                                        std::vector<std::pair<int64_t, Row>>& out) {
    // Tests the masked values first and decodes the full row only for a match, as the fetched row
    // must carry all columns.
    return [&columns, &mask, &test, &scratch, &out](uint64_t key, std::span<const uint8_t> payload) -> DbResult<bool> {
        if (auto r = decode_record(payload, mask, scratch); !r) return std::unexpected(r.error());
        if (!test(scratch)) return true;
        auto rec = decode_row(payload, columns);
        if (!rec) return std::unexpected(rec.error());
        out.emplace_back(static_cast<int64_t>(key), to_row(std::move(*rec)));
        return true;
    };
}

ScanCallback temporal_versions_cb(std::string_view table, uint64_t stamp, const std::vector<std::string>& columns,
                                  const RowTest* test, std::vector<Row>& out) {
    // Works like temporal_rows_cb, with the same half-open validity rule, but takes a plain list
    // of names instead of a shared column list.
    return [key = catalog_key(table), stamp, &columns, test, &out](uint64_t,
                                                                   std::span<const uint8_t> payload) -> DbResult<bool> {
        auto rec = deserialize_temporal_record(payload_text(payload));
        if (!rec || catalog_key(rec->table_name) != key) return true;
        if (!(rec->valid_from <= stamp && stamp < rec->valid_to)) return true;
        auto decoded = decode_record_columns(rec->payload, columns);
        if (!decoded) return std::unexpected(decoded.error());
        Row row = to_row(std::move(*decoded));
        if (test && *test && !(*test)(row)) return true;
        out.push_back(std::move(row));
        return true;
    };
}

// Joins the text of the indexed columns into one document per row, in the order of `fts_columns`
// and separated by spaces. Values that are not text are left out, and a row without any text is
// still indexed, as an empty document.
ScanCallback fulltext_index_row_cb(const std::vector<std::string>& table_columns,
                                   const std::vector<std::string>& fts_columns, Bm25Index& index) {
    return [&table_columns, &fts_columns, &index](uint64_t key, std::span<const uint8_t> payload) -> DbResult<bool> {
        auto rec = decode_record_columns(payload, table_columns);
        if (!rec) return std::unexpected(rec.error());
        std::string doc;
        for (const auto& want : fts_columns) {
            for (size_t i = 0; i < table_columns.size() && i < rec->values.size(); ++i) {
                if (!ascii_name_eq(table_columns[i], want)) continue;
                if (rec->values[i].kind() == Value::Kind::Text) {
                    if (!doc.empty()) doc += ' ';
                    doc += rec->values[i].as_text();
                }
                // The first table column with the wanted name settles it, whether or not its value
                // was text.
                break;
            }
        }
        index.index_document(key, doc);
        return true;
    };
}

// Checks each record against all probes in one pass, using a single mask that covers the columns
// of every probe. A conflict is not an error of the scan: it ends normally, and the caller learns
// of it from `slot`, which stays untouched otherwise.
ScanCallback unique_conflict_cb(std::optional<uint64_t> self, std::string table, const std::vector<UniqueProbe>& probes,
                                std::vector<Value>& scratch, std::optional<std::string>& slot,
                                std::optional<uint64_t>* holder) {
    std::vector<size_t> all;
    for (const auto& p : probes) all.insert(all.end(), p.positions.begin(), p.positions.end());
    return [self, table = std::move(table), &probes, &scratch, &slot, holder, mask = mask_for(all)](
               uint64_t key, std::span<const uint8_t> payload) -> DbResult<bool> {
        // Skips the row being changed, which would otherwise conflict with its own stored key.
        if (self && key == *self) return true;
        if (auto r = decode_record(payload, mask, scratch); !r) return std::unexpected(r.error());
        for (const UniqueProbe& p : probes) {
            // A probe without a key cannot conflict. The size check ensures that the positions
            // compared are those of the columns named in the message.
            if (!p.key || p.positions.size() != p.columns.size()) continue;
            if (!keys_match_at(scratch, p.positions, *p.key)) continue;
            std::string cols;
            // For table t and columns a and b the message ends in "t.a, b": the table name is put
            // before the first column only.
            for (size_t i = 0; i < p.columns.size(); ++i) cols += (i ? ", " : "") + p.columns[i];
            slot = fmt::format("UNIQUE constraint failed: {}.{}", table, cols);
            if (holder) *holder = key;
            return false;
        }
        return true;
    };
}

bool intersect_keep_row(const Row& row, const std::unordered_set<std::string>& right,
                        std::unordered_set<std::string>& emitted) {
    std::string key = row_key(row.values);
    if (!right.contains(key)) return false;
    // Inserting into `emitted` succeeds only for the first row with this key, so later duplicates
    // are refused even though the right side has them.
    return emitted.insert(std::move(key)).second;
}

// Differs from intersect_keep_row only in the test against `right`. It too returns each key once,
// so it must be called exactly once per left row, in output order.
bool except_keep_row(const Row& row, const std::unordered_set<std::string>& right,
                     std::unordered_set<std::string>& emitted) {
    std::string key = row_key(row.values);
    if (right.contains(key)) return false;
    return emitted.insert(std::move(key)).second;
}

}  // namespace pelmora
