#include "pelmora/lakehouse/exporters.h"

#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "pelmora/json/json_writer.h"
#include "pelmora/lakehouse/data_format.h"
#include "pelmora/lakehouse/export_file.h"
#include "platform/ascii_text.h"
#include "platform/unicode.h"

namespace pelmora {

namespace {

constexpr size_t kDumpTypeRows = 100;
constexpr size_t kDumpBatchRows = 250;

void append_f32_plain(std::string& out, float f) {
    if (std::isnan(f)) {
        out += "NaN";
    } else if (std::isinf(f)) {
        out += f < 0 ? "-inf" : "inf";
    } else {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
        out.append(buf, r.ptr);
    }
}

std::string vector_text(const std::vector<float>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) s += ',';
        append_f32_plain(s, v[i]);
    }
    s += ']';
    return s;
}

void append_csv_value(std::string& out, const Value& v, char d) {
    switch (v.kind()) {
        case Value::Kind::Null: break;
        case Value::Kind::Integer: out += std::to_string(v.as_integer()); break;
        case Value::Kind::Real: format_plain_shortest(v.as_real(), out); break;
        case Value::Kind::Text: write_csv_field(out, v.as_text(), d); break;
        case Value::Kind::Blob: out += "0x" + hex_lower(v.as_blob()); break;
        case Value::Kind::Vector: write_csv_field(out, vector_text(v.as_vector()), d); break;
    }
}

// A field that would leave its line blank: a blank line is skipped by readers.
bool blank_text(const Value& v) {
    if (v.is_null()) return true;
    if (v.kind() != Value::Kind::Text) return false;
    return platform::trim_white_space(v.as_text()).empty();
}

void append_json_value(json::JsonWriter& w, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: w.null(); break;
        case Value::Kind::Integer: w.i64(v.as_integer()); break;
        case Value::Kind::Real: w.f64(v.as_real()); break;  // non-finite: null
        case Value::Kind::Text: w.string(v.as_text()); break;
        case Value::Kind::Blob: w.string("0x" + hex_lower(v.as_blob())); break;
        case Value::Kind::Vector:
            w.begin_array();
            for (float f : v.as_vector()) w.f64(static_cast<double>(f));
            w.end_array();
            break;
    }
}

void append_identifier(std::string& out, std::string_view name) {
    out += '"';
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

void append_sql_literal(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: out += "NULL"; break;
        case Value::Kind::Integer: out += std::to_string(v.as_integer()); break;
        case Value::Kind::Real:
            if (std::isfinite(v.as_real())) format_plain_shortest(v.as_real(), out);
            else out += "NULL";
            break;
        case Value::Kind::Text:
        case Value::Kind::Vector: {
            const std::string text = v.kind() == Value::Kind::Text ? v.as_text() : vector_text(v.as_vector());
            out += '\'';
            for (size_t i = 0; i < text.size(); ++i) {
                const char c = text[i];
                if (c == '\'') out += '\'';
                out += c;
                // Readers of SQL scripts take a CR before a LF for a line end and drop it,
                // even inside a literal; a concatenation keeps the two apart.
                if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') out += "' || '";
            }
            out += '\'';
            break;
        }
        case Value::Kind::Blob: {
            out += "X'";
            static const char kHex[] = "0123456789ABCDEF";
            for (uint8_t b : v.as_blob()) {
                out += kHex[b >> 4];
                out += kHex[b & 15];
            }
            out += '\'';
            break;
        }
    }
}

const char* dump_type(std::span<const ExportRow> rows, size_t column) {
    const size_t n = std::min(rows.size(), kDumpTypeRows);
    for (size_t r = 0; r < n; ++r) {
        const auto& values = *rows[r].values;
        if (column >= values.size() || values[column].is_null()) continue;
        switch (values[column].kind()) {
            case Value::Kind::Integer: return "INTEGER";
            case Value::Kind::Real: return "REAL";
            case Value::Kind::Blob: return "BLOB";
            default: return "TEXT";
        }
    }
    return "TEXT";
}

}  // namespace

std::string hex_lower(std::span<const uint8_t> bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

void write_csv_field(std::string& out, std::string_view text, char d) {
    bool quote = false;
    int depth = 0;
    for (char c : text) {
        if (c == d || c == '"' || c == '\n' || c == '\r') {
            quote = true;
            break;
        }
        if (c == '[') ++depth;
        else if (c == ']' && depth > 0) --depth;
    }
    if (!quote && depth == 0) {
        out += text;
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

DbResult<uint64_t> write_delimited(std::span<const ExportRow> rows, const std::string& path, char d) {
    auto file = ExportFile::create(path);
    if (!file) return std::unexpected(file.error());
    std::string& out = file->buffer();
    if (!rows.empty()) {
        const auto& names = *rows.front().names;
        for (size_t i = 0; i < names.size(); ++i) {
            if (i) out += d;
            write_csv_field(out, names[i], d);
        }
        out += '\n';
        for (const auto& row : rows) {
            const auto& values = *row.values;
            if (values.size() == 1 && blank_text(values[0])) {
                // Quoted, so the line is not blank and the row is not lost.
                out += '"';
                if (!values[0].is_null())
                    for (char c : values[0].as_text()) out += c;
                out += '"';
            } else {
                for (size_t i = 0; i < values.size(); ++i) {
                    if (i) out += d;
                    append_csv_value(out, values[i], d);
                }
            }
            out += '\n';
            if (auto r = file->flush_if_full(); !r) return std::unexpected(r.error());
        }
    }
    if (auto r = file->commit(); !r) return std::unexpected(r.error());
    return rows.size();
}

DbResult<uint64_t> write_jsonl(std::span<const ExportRow> rows, const std::string& path) {
    auto file = ExportFile::create(path);
    if (!file) return std::unexpected(file.error());
    std::string& out = file->buffer();
    std::map<std::string_view, const Value*> members;
    for (const auto& row : rows) {
        members.clear();
        const size_t n = std::min(row.names->size(), row.values->size());
        for (size_t i = 0; i < n; ++i) members.insert_or_assign((*row.names)[i], &(*row.values)[i]);
        json::JsonWriter w(out);
        w.begin_object();
        for (const auto& [name, value] : members) {
            w.key(name);
            append_json_value(w, *value);
        }
        w.end_object();
        out += '\n';
        if (auto r = file->flush_if_full(); !r) return std::unexpected(r.error());
    }
    if (auto r = file->commit(); !r) return std::unexpected(r.error());
    return rows.size();
}

DbResult<uint64_t> write_sql_dump(std::string_view table_name, std::span<const ExportRow> rows, const std::string& path) {
    auto file = ExportFile::create(path);
    if (!file) return std::unexpected(file.error());
    std::string& out = file->buffer();
    out += "-- PelmoraDB Universal SQL Dump\nBEGIN TRANSACTION;\n";
    if (!rows.empty()) {
        const auto& names = *rows.front().names;
        std::string columns;
        out += "CREATE TABLE IF NOT EXISTS ";
        append_identifier(out, table_name);
        out += " (";
        for (size_t i = 0; i < names.size(); ++i) {
            if (i) {
                out += ", ";
                columns += ", ";
            }
            append_identifier(out, names[i]);
            append_identifier(columns, names[i]);
            out += ' ';
            out += dump_type(rows, i);
        }
        out += ");\n";
        for (size_t start = 0; start < rows.size(); start += kDumpBatchRows) {
            out += "INSERT INTO ";
            append_identifier(out, table_name);
            out += " (" + columns + ") VALUES ";
            const size_t end = std::min(rows.size(), start + kDumpBatchRows);
            for (size_t r = start; r < end; ++r) {
                if (r > start) out += ", ";
                out += '(';
                const auto& values = *rows[r].values;
                for (size_t i = 0; i < values.size(); ++i) {
                    if (i) out += ", ";
                    append_sql_literal(out, values[i]);
                }
                out += ')';
            }
            out += ";\n";
            if (auto r = file->flush_if_full(); !r) return std::unexpected(r.error());
        }
    }
    out += "COMMIT;\n";
    if (auto r = file->commit(); !r) return std::unexpected(r.error());
    return rows.size();
}

DbResult<uint64_t> export_query_result(std::span<const ExportRow> rows, std::string_view dump_table_name,
                                       const std::string& path, std::optional<std::string_view> format_name) {
    auto format = infer_data_format(format_name, path);
    if (!format) return std::unexpected(format.error());
    switch (*format) {
        case DataFormat::Parquet: return std::unexpected(DbError::corrupted("Parquet export requires the 'lakehouse' feature"));
        case DataFormat::Excel: return std::unexpected(DbError::corrupted("Excel export requires the 'lakehouse' feature"));
        case DataFormat::Csv:
        case DataFormat::Tsv:
        case DataFormat::Jsonl:
        case DataFormat::SqlDump: break;
        default:
            return std::unexpected(DbError::sql_syntax(
                fmt::format("Unsupported export destination format: {}", data_format_name(*format))));
    }
    // Written plainly under a .gz name, the file would not be what its name says.
    if (platform::ascii_lower(platform::trim_white_space(path)).ends_with(".gz"))
        return std::unexpected(DbError::corrupted("Gzip (.gz) compression requires the 'lakehouse' feature"));
    switch (*format) {
        case DataFormat::Csv: return write_delimited(rows, path, ',');
        case DataFormat::Tsv: return write_delimited(rows, path, '\t');
        case DataFormat::Jsonl: return write_jsonl(rows, path);
        default: return write_sql_dump(dump_table_name, rows, path);
    }
}

}  // namespace pelmora
