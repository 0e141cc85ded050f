/*
 * Turns a result's rows into text lines, one layout per output mode. format_result() chooses the
 * layout, and the helpers write single cells so that a NULL can be told from a text that looks
 * like one. Column names come from the rows themselves, so an empty result gives no lines at all,
 * neither headers nor JSON brackets. Lines are returned without a closing newline, though a quoted
 * cell may contain newlines of its own.
 */
#include "apps/pelmora_sql/result_modes.h"

#include <cmath>

#include <fmt/format.h>

#include "apps/pelmora_sql/sql_session.h"

namespace pelmora_sql {

using namespace pelmora;

namespace {

char mode_separator(OutputMode m) {
    switch (m) {
        case OutputMode::List: return '|';
        case OutputMode::Csv: return ',';
        default: return '\t';
    }
}

// A null text set in the style wins, even an empty one; the mode's default applies only when none
// is set.
std::string mode_null_text(const OutputStyle& style) {
    if (style.null_text) return *style.null_text;
    return style.mode == OutputMode::List || style.mode == OutputMode::Csv ? "" : "NULL";
}

// CSV also quotes a text that a reader would take for NULL (blanks, NULL, \N), as the
// exporters do.
bool reads_as_null_in_csv(std::string_view text) {
    const size_t a = text.find_first_not_of(" \t\r\n");
    if (a == std::string_view::npos) return true;
    // Judged without the surrounding blanks: for a text of two spaces, "null" and a space, a is 2
    // and the last non-blank is 5, so t is the 4 characters "null".
    const std::string_view t = text.substr(a, text.find_last_not_of(" \t\r\n") + 1 - a);
    if (t == "\\N") return true;
    if (t.size() != 4) return false;
    // Setting bit 0x20 turns an ASCII capital into its small letter, so "NULL" and "Null" match as
    // well.
    for (size_t i = 0; i < 4; ++i)
        if ((t[i] | 0x20) != "null"[i]) return false;
    return true;
}

void append_quoted_if_needed(std::string& out, std::string_view text, char sep, std::string_view null_text, bool csv) {
    // A text equal to the NULL text is quoted to keep the two apart: in list mode an empty string
    // prints as "" and a NULL as nothing. Outside CSV a quote mark forces quoting only at the
    // start, so a"b stays as it is, while CSV writes it as "a""b".
    const bool quote = text.find_first_of(std::string{sep, '\n', '\r'}) != std::string_view::npos ||
                       text.starts_with('"') || text == null_text || (csv && text.find('"') != std::string_view::npos) ||
                       (csv && reads_as_null_in_csv(text));
    if (!quote) {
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

// A BLOB as COPY TO writes it in CSV and JSON lines, which COPY FROM reads back.
std::string csv_text(const Value& v) {
    if (v.kind() != Value::Kind::Blob) return display(v);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s = "0x";
    for (uint8_t b : v.as_blob()) {
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s;
}

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    // The bytes are read as unsigned so that those of multi-byte UTF-8 characters, 0x80 and up,
    // pass through unchanged; as negative chars they would fall into the control-character branch.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out += static_cast<char>(c);
        }
    }
    out += '"';
}

void append_json_value(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: out += "null"; break;
        case Value::Kind::Integer: out += v.to_string(); break;
        case Value::Kind::Real:
            // JSON has no form for infinity or NaN, so they become null here and inside vectors.
            if (std::isfinite(v.as_real())) out += display(v);
            else out += "null";
            break;
        case Value::Kind::Vector: {
            out += '[';
            for (size_t i = 0; i < v.as_vector().size(); ++i) {
                if (i) out += ',';
                const float f = v.as_vector()[i];
                if (std::isfinite(f)) out += display(Value::real(f));
                else out += "null";
            }
            out += ']';
            break;
        }
        // The remaining kinds become JSON strings, a BLOB as its 0x hex text.
        default: append_json_string(out, csv_text(v)); break;
    }
}

}  // namespace

std::optional<OutputMode> output_mode_named(std::string_view name) {
    if (name == "tabs") return OutputMode::Tabs;
    if (name == "list") return OutputMode::List;
    if (name == "csv") return OutputMode::Csv;
    if (name == "json") return OutputMode::Json;
    if (name == "line") return OutputMode::Line;
    return std::nullopt;
}

std::vector<std::string> format_result(const std::vector<Row>& rows, const OutputStyle& style) {
    std::vector<std::string> lines;
    if (rows.empty()) return lines;
    const std::string null_text = mode_null_text(style);
    const std::vector<std::string>& names = rows.front().names();
    switch (style.mode) {
        case OutputMode::Tabs:
        case OutputMode::List:
        case OutputMode::Csv: {
            const char sep = mode_separator(style.mode);
            const bool csv = style.mode == OutputMode::Csv;
            // NULLs are flagged apart from the cell texts, so null_text is written bare while an
            // equal text gets quotes. The header row passes no flags set, so a column named NULL
            // is quoted in tabs mode.
            auto add_line = [&](const std::vector<std::string>& cells, const std::vector<bool>& null) {
                std::string s;
                for (size_t i = 0; i < cells.size(); ++i) {
                    if (i) s += sep;
                    if (null[i]) s += null_text;
                    else append_quoted_if_needed(s, cells[i], sep, null_text, csv);
                }
                lines.push_back(std::move(s));
            };
            if (style.headers) add_line(names, std::vector<bool>(names.size(), false));
            for (const Row& row : rows) {
                std::vector<std::string> cells;
                std::vector<bool> null;
                for (const Value& v : row.values) {
                    null.push_back(v.is_null());
                    cells.push_back(v.is_null() ? std::string() : csv ? csv_text(v) : display(v));
                }
                add_line(cells, null);
            }
            break;
        }
        case OutputMode::Json: {
            for (size_t r = 0; r < rows.size(); ++r) {
                // One array spread over the lines, one object on each: two rows give [{"a":1}, and
                // then {"a":2}]. A single row opens and closes the array on the same line.
                std::string s = r == 0 ? "[{" : "{";
                const Row& row = rows[r];
                for (size_t i = 0; i < row.values.size() && i < row.names().size(); ++i) {
                    if (i) s += ',';
                    append_json_string(s, row.names()[i]);
                    s += ':';
                    append_json_value(s, row.values[i]);
                }
                s += r + 1 == rows.size() ? "}]" : "},";
                lines.push_back(std::move(s));
            }
            break;
        }
        case OutputMode::Line: {
            // Names are right-aligned to the longest one, so the equals signs line up: with
            // columns id and name the width is 4, and id gets two leading spaces.
            size_t width = 0;
            for (const auto& n : names) width = std::max(width, n.size());
            for (size_t r = 0; r < rows.size(); ++r) {
                // An empty line separates records, with none before the first or after the last.
                if (r) lines.emplace_back();
                const Row& row = rows[r];
                for (size_t i = 0; i < row.values.size() && i < row.names().size(); ++i) {
                    std::string value;
                    if (row.values[i].is_null()) value = null_text;
                    else append_quoted_if_needed(value, display(row.values[i]), '\n', null_text, false);
                    lines.push_back(fmt::format("{:>{}} = {}", row.names()[i], width, value));
                }
            }
            break;
        }
    }
    return lines;
}

}  // namespace pelmora_sql
