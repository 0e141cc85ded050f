/*
 * Turns catalog definitions back into SQL text, one string per CREATE statement, each ending in a
 * semicolon. schema_statements copies the catalog's lists, sorts each by name and walks the
 * tables, putting a table's indexes and triggers right behind it and the views at the end. The
 * helpers above it write one clause or one statement apiece from a single definition and hand back
 * plain strings. Nothing here keeps state or takes a lock, so the caller must hold the catalog
 * still for the length of the call.
 */
#include "apps/pelmora_sql/schema_text.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "pelmora/sql/sql_text.h"
#include "pelmora/sql/token.h"

namespace pelmora_sql {

using namespace pelmora;

namespace {

// Going through a token leaves the quoting to the engine's own literal writer, so no text is
// pasted between quotes by hand.
std::string text_literal(const std::string& s) { return value_to_sql_literal(Token::string_lit(s)); }

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

const char* type_name(const DataType& t) {
    switch (t.kind) {
        case DataType::Kind::Integer: return "INTEGER";
        case DataType::Kind::Real: return "REAL";
        case DataType::Kind::Text: return "TEXT";
        case DataType::Kind::Blob: return "BLOB";
        case DataType::Kind::Vector: return "VECTOR";
    }
    // The switch has no default, so a compiler can warn when a new kind lacks a case; this return
    // only serves a value outside the ones listed.
    return "TEXT";
}

std::string default_text(const DefaultValue& d) {
    switch (d.kind) {
        case DefaultValue::Kind::Null: return "NULL";
        case DefaultValue::Kind::Integer: return std::to_string(d.integer);
        // The real is kept as its bit pattern. bit_cast gives back the same double, so
        // 0x3FF0000000000000 becomes 1.0, where a numeric conversion would give a huge number.
        case DefaultValue::Kind::RealBits:
            return value_to_sql_literal(Token::float_lit(std::bit_cast<double>(d.real_bits)));
        case DefaultValue::Kind::Text: return text_literal(d.text);
        case DefaultValue::Kind::Blob: return value_to_sql_literal(Token::blob_lit(d.blob));
        case DefaultValue::Kind::CurrentTimestamp: return "CURRENT_TIMESTAMP";
    }
    return "NULL";
}

const char* action_text(ForeignKeyAction a) {
    switch (a) {
        case ForeignKeyAction::NoAction: return "NO ACTION";
        case ForeignKeyAction::Restrict: return "RESTRICT";
        case ForeignKeyAction::Cascade: return "CASCADE";
        case ForeignKeyAction::SetNull: return "SET NULL";
    }
    return "NO ACTION";
}

// Each clause brings its own leading space, so callers append the result as it is. NO ACTION is
// what SQL assumes when nothing is written and is left out: Cascade with NoAction gives " ON
// DELETE CASCADE".
std::string actions_text(ForeignKeyAction on_delete, ForeignKeyAction on_update) {
    std::string out;
    if (on_delete != ForeignKeyAction::NoAction) out += fmt::format(" ON DELETE {}", action_text(on_delete));
    if (on_update != ForeignKeyAction::NoAction) out += fmt::format(" ON UPDATE {}", action_text(on_update));
    return out;
}

// key_in_column is false when the key spans several columns; otherwise each of them would claim to
// be the whole key. An integer key column id that is also not null gives "id INTEGER PRIMARY KEY
// NOT NULL".
std::string column_text(const ColumnDef& c, bool key_in_column) {
    std::string out = c.name + " " + type_name(c.data_type);
    if (c.data_type.kind == DataType::Kind::Vector) out += fmt::format("({})", c.data_type.dims);
    if (c.primary_key && key_in_column) out += " PRIMARY KEY";
    if (c.not_null) out += " NOT NULL";
    if (c.unique) out += " UNIQUE";
    if (c.default_value) out += " DEFAULT " + default_text(*c.default_value);
    if (c.check_expr) out += " CHECK (" + *c.check_expr + ")";
    if (c.references) {
        out += " REFERENCES " + c.references->table;
        // With no column stored, only the parent table is named, which in SQL means its primary
        // key.
        if (c.references->column) out += " (" + *c.references->column + ")";
        out += actions_text(c.references->on_delete, c.references->on_update);
    }
    if (c.generated_expr) out += " GENERATED ALWAYS AS (" + *c.generated_expr + ")";
    return out;
}

std::string index_text(const IndexDef& i) {
    // A unique index u on t with the terms a and b and the predicate a > 0 gives "CREATE UNIQUE
    // INDEX u ON t (a, b) WHERE a > 0;".
    return fmt::format("CREATE {}INDEX {} ON {} ({}){};", i.unique ? "UNIQUE " : "", i.name, i.table,
                       joined(i.key_terms()), i.predicate_sql ? " WHERE " + *i.predicate_sql : "");
}

std::string trigger_text(const TriggerDef& t) {
    const char* timing = t.timing == TriggerTiming::Before ? "BEFORE" : "AFTER";
    const char* event = t.event == TriggerEvent::Insert   ? "INSERT"
                        : t.event == TriggerEvent::Update ? "UPDATE"
                                                          : "DELETE";
    std::string body(trim_ascii(t.body_sql));
    // The last statement of a trigger body needs its semicolon before END. It is added only when
    // missing, which is why the blanks around the body are trimmed first.
    if (!body.ends_with(';')) body += ';';
    return fmt::format("CREATE TRIGGER {} {} {} ON {}{} BEGIN {} END;", t.name, timing, event, t.table,
                       t.when_sql ? " WHEN " + *t.when_sql : "", body);
}

}  // namespace

bool is_system_table(std::string_view name) { return name.starts_with("__sys_"); }

std::string create_table_text(const TableDef& t) {
    if (t.fts_config) {
        // A copy, because the tokenizer option is appended to the list as its last item.
        std::vector<std::string> items = t.fts_config->columns;
        items.push_back("tokenize = " + text_literal(t.fts_config->tokenizer));
        return fmt::format("CREATE VIRTUAL TABLE {} USING fts5({});", t.name, joined(items));
    }
    // A key of several columns is a table constraint; one column keeps it in its own line.
    const bool composite_key = t.primary_key_columns.size() >= 2;
    // Columns must come first: SQL takes table constraints only after the column definitions.
    std::vector<std::string> parts;
    for (const auto& c : t.columns) parts.push_back(column_text(c, !composite_key));
    if (composite_key) parts.push_back("PRIMARY KEY (" + joined(t.primary_key_columns) + ")");
    for (const auto& u : t.unique_constraints) parts.push_back("UNIQUE (" + joined(u) + ")");
    for (const auto& c : t.check_constraints)
        parts.push_back((c.name ? "CONSTRAINT " + *c.name + " " : std::string()) + "CHECK (" + c.expr_sql + ")");
    for (const auto& f : t.foreign_keys) {
        std::string fk = f.name ? "CONSTRAINT " + *f.name + " " : std::string();
        fk += "FOREIGN KEY (" + joined(f.columns) + ") REFERENCES " + f.ref_table;
        if (!f.ref_columns.empty()) fk += " (" + joined(f.ref_columns) + ")";
        parts.push_back(fk + actions_text(f.on_delete, f.on_update));
    }
    return fmt::format("CREATE TABLE {} ({}){};", t.name, joined(parts),
                       t.system_versioning ? " WITH (system_versioning = ON)" : "");
}

std::vector<std::string> schema_statements(const Catalog& catalog, std::optional<std::string_view> name) {
    auto by_name = [](const auto& a, const auto& b) { return a.name < b.name; };
    auto wanted = [&](std::string_view n) { return !name || ascii_name_eq(n, *name); };
    std::vector<TableDef> tables = catalog.table_defs();
    std::vector<IndexDef> indexes = catalog.index_defs();
    std::vector<TriggerDef> triggers = catalog.trigger_defs();
    std::vector<ViewDef> views = catalog.view_defs();
    // The order is by bytes, so "Zed" comes before "alpha"; stable sorting keeps equal names in
    // catalog order.
    std::stable_sort(tables.begin(), tables.end(), by_name);
    std::stable_sort(indexes.begin(), indexes.end(), by_name);
    std::stable_sort(triggers.begin(), triggers.end(), by_name);
    std::stable_sort(views.begin(), views.end(), by_name);
    std::vector<std::string> out;
    for (const TableDef& t : tables) {
        if (is_system_table(t.name) || !wanted(t.name)) continue;
        out.push_back(create_table_text(t));
        // Indexes and triggers are picked by their table, not by their own name, so asking for an
        // index by name finds nothing.
        for (const IndexDef& i : indexes)
            if (ascii_name_eq(i.table, t.name)) out.push_back(index_text(i));
        for (const TriggerDef& tr : triggers)
            if (ascii_name_eq(tr.table, t.name)) out.push_back(trigger_text(tr));
    }
    for (const ViewDef& v : views)
        if (wanted(v.name)) out.push_back(fmt::format("CREATE VIEW {} AS {};", v.name, v.query_sql));
    return out;
}

}  // namespace pelmora_sql
