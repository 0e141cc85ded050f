#include "pelmora/model_statements/lakehouse_statements.h"

#include <unordered_map>

#include <fmt/format.h>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/record_codec.h"
#include "pelmora/expressions/value_helpers.h"
#include "pelmora/writes/bulk_insert.h"
#include "pelmora/state/exec_internal.h"
#include "pelmora/state/executor.h"
#include "pelmora/query/external_scans.h"
#include "pelmora/lakehouse/data_format.h"
#include "pelmora/lakehouse/exporters.h"
#include "pelmora/lakehouse/lake_paths.h"
#include "pelmora/lakehouse/lake_reader.h"
#include "pelmora/lakehouse/lakehouse_scan.h"
#include "pelmora/sql/lexer.h"
#include "pelmora/sql/parser.h"
#include "platform/ascii_text.h"
#include "platform/directory.h"

namespace pelmora {

namespace {

const char* scan_function(DataFormat f) {
    switch (f) {
        case DataFormat::Csv: return "read_csv";
        case DataFormat::Tsv: return "read_tsv";
        case DataFormat::Jsonl: return "read_jsonl";
        case DataFormat::Parquet: return "read_parquet";
        case DataFormat::Excel: return "read_excel";
        case DataFormat::Sqlite: return "read_sqlite";
        case DataFormat::Pdf: return "read_pdf";
        case DataFormat::Text:
        case DataFormat::Markdown: return "read_text";
        default: return nullptr;
    }
}

// Sources past the limit are refused before anything is read or begun.
DbResult<void> check_source_size(const std::string& source) {
    auto files = list_lake_files(source);
    if (!files) return std::unexpected(files.error());
    uint64_t total = 0;
    for (const auto& f : *files) {
        if (auto st = platform::file_status(f.path)) total += st->size;
        if (total > kMaxLakeSourceBytes) return std::unexpected(source_too_large(source, total));
    }
    return {};
}

bool is_one_identifier(const std::string& name) {
    auto tokens = tokenize_sql(name);
    return tokens && tokens->size() == 1 && (*tokens)[0].is(Tok::Ident) && (*tokens)[0].text() == name;
}

// The declared type of a new column from the kinds among the first rows' values.
std::string inferred_type(const std::vector<const Value*>& seen) {
    bool text = false, blob = false, real = false, integer = false;
    size_t vector_len = 0;
    bool vector = false;
    for (const Value* v : seen) {
        switch (v->kind()) {
            case Value::Kind::Text: text = true; break;
            case Value::Kind::Vector:
                vector = true;
                vector_len = v->as_vector().size();
                break;
            case Value::Kind::Blob: blob = true; break;
            case Value::Kind::Real: real = true; break;
            case Value::Kind::Integer: integer = true; break;
            case Value::Kind::Null: break;
        }
    }
    if (text) return "TEXT";
    if (vector) return fmt::format("VECTOR({})", vector_len);
    if (blob) return "BLOB";
    if (real) return "REAL";
    if (integer) return "INTEGER";
    return "TEXT";
}

DbResult<void> create_copy_table(EngineState& state, Pager& pager, const std::string& table,
                                 const std::vector<LakeTable>& tables, const std::vector<std::string>& names) {
    for (const auto& n : names)
        if (!is_one_identifier(n))
            return std::unexpected(DbError::sql_syntax(fmt::format(
                "COPY FROM cannot create table {}: column name '{}' is not a single identifier", table, n)));
    // The first rows of the source, each file's columns matched to the first file's by name
    // (the first of a file's columns with that name).
    std::vector<std::vector<const Value*>> seen(names.size());
    size_t rows = 0;
    for (const auto& t : tables) {
        std::unordered_map<std::string, size_t> position;
        for (size_t k = 0; k < t.columns->size(); ++k) position.try_emplace(platform::ascii_lower((*t.columns)[k]), k);
        std::vector<std::optional<size_t>> at(names.size());
        for (size_t c = 0; c < names.size(); ++c)
            if (auto it = position.find(platform::ascii_lower(names[c])); it != position.end()) at[c] = it->second;
        for (const auto& row : t.rows) {
            if (rows++ >= kCopyTypeRows) break;
            for (size_t c = 0; c < names.size(); ++c)
                if (at[c] && *at[c] < row.size()) seen[c].push_back(&row[*at[c]]);
        }
        if (rows >= kCopyTypeRows) break;
    }
    std::string defs;
    for (size_t c = 0; c < names.size(); ++c) {
        if (c) defs += ", ";
        defs += names[c] + " " + inferred_type(seen[c]);
    }
    auto parsed = parse_sql(fmt::format("CREATE TABLE IF NOT EXISTS {} ({});", table, defs));
    if (!parsed) return std::unexpected(parsed.error());
    auto r = execute(state, pager, std::move(*parsed));
    if (!r) return std::unexpected(r.error());
    return {};
}

// "0x" and two hex digits a byte: the form the exporters give a BLOB in CSV, TSV and JSON
// lines.
std::optional<std::vector<uint8_t>> exported_blob_bytes(std::string_view text) {
    if (!text.starts_with("0x") || text.size() % 2 != 0) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2 - 1);
    for (size_t i = 2; i < text.size(); i += 2) {
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return out;
}

// How one file's columns go into the table: which of them hold a BLOB column's exported
// texts, and whether each names its own table column, so the rows can be put in the table's
// order (a column the file lacks taking its default) and go in without a column list, whose
// names would be looked up one by one against the table's. A CURRENT_TIMESTAMP default of a
// column the file lacks keeps the list, so the insert takes the time.
struct CopyColumnPlan {
    std::vector<size_t> blob_fields;
    std::optional<std::vector<size_t>> table_order;  // file position of each table column, SIZE_MAX: none
    std::vector<Value> fill;                           // per table column, where the file has none
};

CopyColumnPlan plan_copy_columns(const TableDef& def, const std::vector<std::string>& names) {
    CopyColumnPlan plan;
    std::unordered_map<std::string, size_t> position;
    for (size_t i = 0; i < def.columns.size(); ++i) position.try_emplace(platform::ascii_lower(def.columns[i].name), i);
    std::vector<size_t> order(def.columns.size(), SIZE_MAX);
    bool each_its_own = true;
    for (size_t k = 0; k < names.size(); ++k) {
        auto it = position.find(platform::ascii_lower(names[k]));
        if (it == position.end()) {
            each_its_own = false;
            continue;
        }
        if (def.columns[it->second].data_type.kind == DataType::Kind::Blob) plan.blob_fields.push_back(k);
        if (order[it->second] != SIZE_MAX) each_its_own = false;
        order[it->second] = k;
    }
    if (!each_its_own || names.empty()) return plan;
    plan.fill.resize(def.columns.size());
    for (size_t i = 0; i < def.columns.size(); ++i) {
        if (order[i] != SIZE_MAX || !def.columns[i].default_value) continue;
        if (def.columns[i].default_value->kind == DefaultValue::Kind::CurrentTimestamp) {
            plan.fill.clear();
            return plan;
        }
        plan.fill[i] = eval_default_value(*def.columns[i].default_value);
    }
    plan.table_order = std::move(order);
    return plan;
}

void apply_copy_column_plan(const CopyColumnPlan& plan, size_t file_width, std::vector<std::vector<Value>>& rows) {
    std::vector<Value> ordered;
    for (auto& row : rows) {
        for (size_t k : plan.blob_fields)
            if (k < row.size() && row[k].kind() == Value::Kind::Text)
                if (auto bytes = exported_blob_bytes(row[k].as_text())) row[k] = Value::blob(std::move(*bytes));
        if (!plan.table_order || row.size() != file_width) continue;
        const std::vector<size_t>& order = *plan.table_order;
        ordered.resize(order.size());
        for (size_t i = 0; i < order.size(); ++i) ordered[i] = order[i] == SIZE_MAX ? plan.fill[i] : std::move(row[order[i]]);
        row.swap(ordered);
    }
}

}  // namespace

DbResult<uint64_t> execute_copy_to(EngineState& state, Pager& pager, const std::optional<std::string>& source_table,
                                   const std::optional<Box<Statement>>& source_query, const std::string& dest,
                                   const std::optional<std::string>& format) {
    const auto format_name = format ? std::optional<std::string_view>(*format) : std::nullopt;
    // A stored table is written as SELECT * reads it, row by row from its tree, so the
    // result is never held whole.
    if (!source_query && source_table && state.active_ctes.empty() && !state.catalog.get_view(*source_table)) {
        if (const TableDef* t = state.catalog.get_table(*source_table)) {
            auto exporter = RowExporter::open(dest, format_name, *source_table);
            if (!exporter) return std::unexpected(exporter.error());
            std::vector<std::string> names, types;
            for (const auto& c : t->columns) {
                names.push_back(c.name);
                types.push_back(exec_detail::type_name_upper(c.data_type));
            }
            exporter->declare_dump_types(std::move(types));
            std::vector<Value> values;
            auto scanned = btree_scan_signed_range(
                pager, t->root_page, std::nullopt, std::nullopt, false,
                [&](uint64_t, std::span<const uint8_t> payload) -> DbResult<bool> {
                    if (auto r = decode_record(payload, {}, values); !r) return std::unexpected(r.error());
                    if (values.size() < names.size()) values.resize(names.size());
                    if (auto r = exporter->add(names, values); !r) return std::unexpected(r.error());
                    return true;
                });
            if (!scanned) return std::unexpected(scanned.error());
            return exporter->finish();
        }
    }
    DbResult<std::vector<Row>> rows;
    std::string name;
    if (source_query) {
        rows = query(state, pager, Statement(**source_query));
        name = "query_export";
    } else if (source_table) {
        auto parsed = parse_sql(fmt::format("SELECT * FROM {};", *source_table));
        if (!parsed) return std::unexpected(parsed.error());
        rows = query(state, pager, std::move(*parsed));
        name = *source_table;
    } else {
        return std::unexpected(DbError::sql_syntax("COPY TO requires a table name or (SELECT ...) query"));
    }
    if (!rows) return std::unexpected(rows.error());
    std::vector<ExportRow> view;
    view.reserve(rows->size());
    for (const auto& r : *rows) view.push_back(ExportRow{&r.names(), &r.values});
    return export_query_result(view, name, dest, format_name);
}

DbResult<uint64_t> execute_copy_from(EngineState& state, Pager& pager, const std::string& table,
                                     const std::string& source, const std::optional<std::string>& format,
                                     const std::vector<std::pair<std::string, std::string>>& options,
                                     const ImportChunk& insert_chunk) {
    auto fmt_or = infer_data_format(format ? std::optional<std::string_view>(*format) : std::nullopt, source);
    if (!fmt_or) return std::unexpected(fmt_or.error());
    std::optional<std::string_view> table_option;
    for (const auto& [k, v] : options)
        if (k == "TABLE") {
            table_option = v;
            break;
        }
    const char* func = scan_function(*fmt_or);
    if (!func)
        return std::unexpected(DbError::sql_syntax(fmt::format(
            "COPY FROM does not support {} directly via SQL; use `pelmora convert`.", data_format_name(*fmt_or))));
    if (auto r = check_source_size(source); !r) return std::unexpected(r.error());

    // The source is read a chunk at a time. The first chunks wait until the rows that choose
    // a new table's column types have been seen; each later one goes straight in.
    const ImportChunk insert = insert_chunk ? insert_chunk : ImportChunk(insert_imported_rows);
    // A CSV field that goes into a TEXT column keeps its bytes ("007" stays 007), so a new
    // table's types come first, from a read of its first rows, and the TEXT columns' fields
    // are then never typed.
    const bool delimited = *fmt_or == DataFormat::Csv || *fmt_or == DataFormat::Tsv;
    if (delimited && !state.catalog.get_table(table)) {
        auto first = lakehouse_scan(func, source, table_option, kCopyTypeRows);
        if (!first) return std::unexpected(first.error());
        for (const auto& t : *first)
            if (!t.rows.empty()) {
                if (auto r = create_copy_table(state, pager, table, *first, *t.columns); !r)
                    return std::unexpected(r.error());
                break;
            }
    }
    LakeTextColumns text_columns;
    if (const TableDef* t = state.catalog.get_table(table); t && delimited)
        for (const auto& c : t->columns)
            if (c.data_type.kind == DataType::Kind::Text) text_columns.push_back(c.name);
    std::vector<LakeTable> waiting;
    size_t waiting_rows = 0;
    bool ready = state.catalog.get_table(table) != nullptr;
    uint64_t total = 0;
    // Each file's rows go in under that file's own names.
    LakeColumns names_of;
    std::optional<std::vector<std::string>> columns;
    CopyColumnPlan plan;
    auto put = [&](LakeTable& chunk) -> DbResult<void> {
        if (chunk.rows.empty()) return {};
        if (chunk.columns != names_of) {
            names_of = chunk.columns;
            columns = *chunk.columns;
            plan = {};
            if (const TableDef* def = state.catalog.get_table(table)) plan = plan_copy_columns(*def, *columns);
            if (plan.table_order) columns.reset();
        }
        apply_copy_column_plan(plan, chunk.columns->size(), chunk.rows);
        auto n = insert(state, pager, table, columns, chunk.rows);
        if (!n) return std::unexpected(n.error());
        total += *n;
        return {};
    };
    auto flush_waiting = [&]() -> DbResult<void> {
        if (!ready) {
            const LakeTable* first = nullptr;
            for (const auto& t : waiting)
                if (!t.rows.empty()) {
                    first = &t;
                    break;
                }
            if (!first) return {};  // no rows: no table either
            if (auto r = create_copy_table(state, pager, table, waiting, *first->columns); !r) return r;
            ready = true;
        }
        for (auto& t : waiting)
            if (auto r = put(t); !r) return r;
        waiting.clear();
        return {};
    };
    // The file is read on a second thread a few chunks ahead of the inserts.
    auto scanned = lakehouse_scan_ahead(func, source, table_option, std::nullopt, kCopyChunkRows,
                                        [&](LakeTable& batch) -> DbResult<void> {
                                            if (ready && waiting.empty()) return put(batch);
                                            waiting_rows += batch.rows.size();
                                            waiting.push_back(LakeTable{batch.columns, std::move(batch.rows)});
                                            if (waiting_rows < kCopyTypeRows) return {};
                                            return flush_waiting();
                                        },
                                        &text_columns);
    if (!scanned) return std::unexpected(scanned.error());
    if (auto r = flush_waiting(); !r) return std::unexpected(r.error());
    return total;
}

}  // namespace pelmora
