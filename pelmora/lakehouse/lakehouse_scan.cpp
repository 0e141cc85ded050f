/*
 * Turns a table function name and a path pattern into rows, file after file, handed to a sink in
 * batches. lakehouse_scan_batches() does the reading: CSV and TSV are streamed, other formats pass
 * through read_whole_file() and hand_over(), and a counting sink lets the row limit span the
 * files. lakehouse_scan_ahead() runs that same loop on a second thread behind a short queue, and
 * lakehouse_scan() collects its batches into a list. In all three the caller's code receives rows
 * on the calling thread.
 */
#include "pelmora/lakehouse/lakehouse_scan.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "pelmora/lakehouse/csv_stream.h"
#include "pelmora/lakehouse/data_format.h"
#include "pelmora/lakehouse/document_chunks.h"
#include "pelmora/lakehouse/json_rows.h"
#include "pelmora/lakehouse/lake_paths.h"
#include "pelmora/lakehouse/sqlite_reader.h"
#include "platform/named_thread.h"

namespace pelmora {

DbError read_sqlite_args_error() {
    return DbError::sql_syntax("read_sqlite('file.db', 'table_name') requires a target table argument");
}

namespace {

DbResult<LakeTable> read_whole_file(DataFormat format, const LakeFile& file, std::optional<std::string_view> second,
                                    std::optional<uint64_t> limit) {
    switch (format) {
        case DataFormat::Jsonl: return read_json_rows(file.path, file.partitions, limit);
        case DataFormat::Sqlite:
            if (!second) return std::unexpected(read_sqlite_args_error());
            return sqlite_scan(file.path, *second, limit);
        case DataFormat::Text:
        case DataFormat::Markdown: {
            auto chunks = read_document_chunks(file.path, kLakeChunkSize, kLakeChunkOverlap);
            if (!chunks) return std::unexpected(chunks.error());
            LakeTable t = document_chunk_rows(*chunks);
            // The document is read and chunked in full before the cut, so a limit saves no reading
            // here.
            if (limit && t.rows.size() > *limit) t.rows.resize(static_cast<size_t>(*limit));
            return t;
        }
        case DataFormat::Parquet:
            return std::unexpected(DbError::corrupted("Parquet reading requires the 'lakehouse' feature"));
        case DataFormat::Excel: return std::unexpected(DbError::corrupted("Excel reading requires the 'lakehouse' feature"));
        case DataFormat::Pdf:
            return std::unexpected(DbError::corrupted("PDF extraction requires the 'lakehouse' feature to be enabled"));
        case DataFormat::SqlDump:
        case DataFormat::Pelmo:
            return std::unexpected(DbError::sql_syntax(
                fmt::format("Direct SQL scan is not supported for {}; use `pelmora convert` or `COPY` instead",
                            data_format_name(format))));
        // lakehouse_scan_batches() streams these two itself, so getting past the switch is an
        // internal error.
        case DataFormat::Csv:
        case DataFormat::Tsv: break;
    }
    return std::unexpected(DbError::internal("CSV read as a whole file"));
}

// Hands a whole table over in batches.
DbResult<void> hand_over(LakeTable& table, size_t batch_rows, const LakeBatchSink& sink) {
    // An empty table also goes over as it is, which keeps the rule that a file gives at least one
    // batch. A batch_rows of SIZE_MAX ends here too, so `start` below cannot overflow.
    if (table.rows.size() <= batch_rows) return sink(table);
    LakeTable batch;
    batch.columns = table.columns;
    // Ten rows with batch_rows 4 go over as rows 0-3, 4-7 and 8-9. batch_rows must be above 0 for
    // `start` to advance. assign() replaces whatever the sink left in the batch.
    for (size_t start = 0; start < table.rows.size(); start += batch_rows) {
        const size_t end = std::min(table.rows.size(), start + batch_rows);
        batch.rows.assign(std::make_move_iterator(table.rows.begin() + static_cast<ptrdiff_t>(start)),
                          std::make_move_iterator(table.rows.begin() + static_cast<ptrdiff_t>(end)));
        if (auto r = sink(batch); !r) return r;
    }
    return {};
}

}  // namespace

DbResult<void> lakehouse_scan_batches(std::string_view function_name, std::string_view path_or_pattern,
                                      std::optional<std::string_view> second_argument, std::optional<uint64_t> row_limit,
                                      size_t batch_rows, const LakeBatchSink& sink,
                                      const LakeTextColumns* text_columns) {
    DataFormat format;
    // Known table functions come first; another name is tried as a format name, and its error is
    // the one returned.
    if (auto f = table_function_format(function_name)) {
        format = *f;
    } else {
        auto named = infer_data_format(function_name, "");
        if (!named) return std::unexpected(named.error());
        format = *named;
    }
    auto files = list_lake_files(path_or_pattern);
    if (!files) return std::unexpected(files.error());
    uint64_t gathered = 0;
    // The rows are counted before the sink runs, because the sink may move them out and leave the
    // batch empty.
    const LakeBatchSink counting = [&](LakeTable& batch) {
        gathered += batch.rows.size();
        return sink(batch);
    };
    for (const auto& file : *files) {
        std::optional<uint64_t> own_limit;
        if (row_limit) {
            // This test keeps the subtraction below from wrapping. With a limit of 100 and 70 rows
            // gathered, the next file may give 30. A limit of 0 stops before the first file is
            // read, though the pattern has been listed by then.
            if (gathered >= *row_limit) break;
            own_limit = *row_limit - gathered;
        }
        if (format == DataFormat::Csv || format == DataFormat::Tsv) {
            // CSV passes no delimiter and leaves that choice to the reader; TSV fixes it to a tab.
            const std::optional<char> delimiter = format == DataFormat::Tsv ? std::optional<char>('\t') : std::nullopt;
            if (auto r = read_delimited_batches(file.path, delimiter, file.partitions, own_limit, batch_rows, counting,
                                                text_columns);
                !r)
                return r;
            continue;
        }
        auto table = read_whole_file(format, file, second_argument, own_limit);
        if (!table) return std::unexpected(table.error());
        if (auto r = hand_over(*table, batch_rows, counting); !r) return r;
    }
    return {};
}

// The worker fills `ready` and this thread drains it, with one mutex and one condition variable
// for both directions. Rows move through the queue without being copied, and their storage returns
// through `spare`.
DbResult<void> lakehouse_scan_ahead(std::string_view function_name, std::string_view path_or_pattern,
                                    std::optional<std::string_view> second_argument, std::optional<uint64_t> row_limit,
                                    size_t batch_rows, const LakeBatchSink& sink, const LakeTextColumns* text_columns) {
    constexpr size_t kAhead = 4;
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        std::deque<LakeTable> ready;                        // read, not yet handed over
        std::vector<std::vector<std::vector<Value>>> spare;  // row storage back from the sink
        bool done = false, stopped = false;
        DbResult<void> outcome;
    } sh;
    // The worker holds references to `sh` and to the arguments, so it must be joined before any
    // return that follows a successful start.
    auto worker = platform::NamedThread::start("pelmora-read", size_t{4} << 20, [&] {
        auto read = lakehouse_scan_batches(
            function_name, path_or_pattern, second_argument, row_limit, batch_rows,
            [&](LakeTable& batch) -> DbResult<void> {
                std::unique_lock lock(sh.m);
                // A full queue holds the reader back, which bounds the memory in use. `stopped` is
                // part of the condition so that a reader waiting on a full queue wakes when the
                // sink has failed.
                sh.cv.wait(lock, [&] { return sh.stopped || sh.ready.size() < kAhead; });
                // Only this function sees the error: the sink's own one is returned.
                if (sh.stopped) return std::unexpected(DbError::internal("scan stopped"));
                // The rows are moved but the column list is shared, since later batches of the
                // same file still need it.
                sh.ready.push_back(LakeTable{batch.columns, std::move(batch.rows)});
                batch.rows.clear();
                // Recycled storage may still hold old rows, as many as the sink left in it.
                // Without a spare the reader goes on with an empty vector.
                if (!sh.spare.empty()) {
                    batch.rows = std::move(sh.spare.back());
                    sh.spare.pop_back();
                }
                sh.cv.notify_all();
                return {};
            },
            text_columns);
        // The outcome is stored before `done` is set, both under the lock, so whoever sees `done`
        // finds the outcome complete.
        std::lock_guard lock(sh.m);
        sh.outcome = std::move(read);
        sh.done = true;
        sh.cv.notify_all();
    });
    if (!worker)
        return lakehouse_scan_batches(function_name, path_or_pattern, second_argument, row_limit, batch_rows, sink,
                                      text_columns);
    for (;;) {
        LakeTable batch;
        {
            std::unique_lock lock(sh.m);
            // Queued batches are handed over before `done` counts, so rows read ahead of a read
            // error still reach the sink before that error is returned.
            sh.cv.wait(lock, [&] { return !sh.ready.empty() || sh.done; });
            if (sh.ready.empty()) break;
            batch = std::move(sh.ready.front());
            sh.ready.pop_front();
            sh.cv.notify_all();
        }
        // The sink runs without the lock, so the worker can go on queueing batches meanwhile.
        if (auto r = sink(batch); !r) {
            {
                std::lock_guard lock(sh.m);
                sh.stopped = true;
                sh.cv.notify_all();
            }
            // The worker may be in the middle of a read; it sees `stopped` when it next has a
            // batch to queue, and this join waits for that.
            worker->join();
            return r;
        }
        std::lock_guard lock(sh.m);
        // No capacity means the sink took the rows away and there is nothing to reuse.
        if (batch.rows.capacity() > 0) sh.spare.push_back(std::move(batch.rows));
    }
    worker->join();
    // After the join no other thread touches `sh`, so the outcome is taken without the lock.
    return std::move(sh.outcome);
}

DbResult<std::vector<LakeTable>> lakehouse_scan(std::string_view function_name, std::string_view path_or_pattern,
                                                std::optional<std::string_view> second_argument,
                                                std::optional<uint64_t> row_limit) {
    std::vector<LakeTable> out;
    // SIZE_MAX as the batch size keeps a file's rows together, which is what gives one table per
    // file.
    auto r = lakehouse_scan_batches(function_name, path_or_pattern, second_argument, row_limit, SIZE_MAX,
                                    [&](LakeTable& batch) -> DbResult<void> {
                                        out.push_back(LakeTable{batch.columns, std::move(batch.rows)});
                                        return {};
                                    });
    if (!r) return std::unexpected(r.error());
    return out;
}

}  // namespace pelmora
