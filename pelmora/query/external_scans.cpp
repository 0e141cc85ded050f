/*
 * Turns the output of the lakehouse readers into result rows, either whole or already aggregated.
 * A plain scan reads all its tables and moves their values into rows. A SELECT made up of
 * aggregates instead passes batches through a GroupAccumulator, so the rows are not collected
 * first. The shape of that SELECT is checked before anything is read, so a caller that gets no
 * value can still run it another way.
 */
#include "pelmora/query/external_scans.h"

#include "pelmora/expressions/condition_helpers.h"
#include "pelmora/query/grouping.h"
#include "pelmora/query/select_exec.h"
#include "pelmora/query/windows.h"
#include "pelmora/lakehouse/lakehouse_scan.h"

namespace pelmora {

std::vector<Row> lake_rows(std::vector<LakeTable> tables) {
    size_t n = 0;
    for (const auto& t : tables) n += t.rows.size();
    std::vector<Row> out;
    out.reserve(n);
    // The values are moved out, but the column list is passed as it is because the table's later
    // rows need it too.
    for (auto& t : tables)
        for (auto& values : t.rows) out.emplace_back(t.columns, std::move(values));
    return out;
}

DbResult<std::vector<Row>> run_external_scan(const stmt::ExternalScan& scan) {
    auto tables = lakehouse_scan(scan.func, scan.path,
                                 scan.arg ? std::optional<std::string_view>(*scan.arg) : std::nullopt, std::nullopt);
    if (!tables) return std::unexpected(tables.error());
    return lake_rows(std::move(*tables));
}

// The outer optional tells whether the shape fits, the inner result whether the scan or an
// aggregate failed.
std::optional<DbResult<std::vector<Row>>> aggregate_external_scan(EngineState& state, const stmt::Select& s,
                                                                 const Statement& source) {
    const auto* scan = std::get_if<stmt::ExternalScan>(&source.v);
    // LIMIT and OFFSET are missing from this test because they are applied to the finished row
    // below.
    if (!scan || s.join || !s.extra_joins.empty() || s.where_clause || s.having || s.group_by || !s.order_by.empty() ||
        s.distinct || s.as_of_timestamp || s.columns.empty() || has_subquery_item(s.columns) ||
        has_window_item(s.columns))
        return std::nullopt;
    // One item that is not an aggregate, even a constant as in SELECT COUNT(*), 5, sends the whole
    // SELECT back to the caller.
    for (const auto& item : s.columns)
        if (!GroupAccumulator::is_aggregate_item(item)) return std::nullopt;
    // Without GROUP BY the accumulator starts with its one group, so an empty file still gives a
    // row.
    GroupAccumulator acc(s.columns, std::nullopt, nullptr, state.functions.get());
    // Each row's values pass through one Row and go back, so the reader fills them again.
    Row row;
    auto scanned = lakehouse_scan_ahead(scan->func, scan->path,
                                        scan->arg ? std::optional<std::string_view>(*scan->arg) : std::nullopt,
                                        std::nullopt, kCopyChunkRows, [&](LakeTable& batch) -> DbResult<void> {
                                            // Takes each batch's own column list, since a batch
                                            // may differ from the last; the accumulator looks its
                                            // positions up again when the list changes.
                                            row = Row(batch.columns, {});
                                            for (auto& values : batch.rows) {
                                                row.values.swap(values);
                                                auto r = acc.add(row);
                                                // Swapped back before the error check, so the batch
                                                // is whole again on failure too.
                                                row.values.swap(values);
                                                if (!r) return r;
                                            }
                                            return {};
                                        });
    if (!scanned) return DbResult<std::vector<Row>>(std::unexpected(scanned.error()));
    auto out = acc.finish();
    // There is a single row here, so OFFSET 1 or LIMIT 0 leaves none.
    if (out) select_detail::apply_offset_limit(*out, s.offset, s.limit);
    return out;
}

}  // namespace pelmora
