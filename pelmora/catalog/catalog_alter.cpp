// Table alterations: rename table, add, drop and rename column.
//
// A rename rewrites every stored definition that names the table or column, so indexes,
// triggers, views, CHECK and generated texts and foreign keys keep working after it.
// Names inside stored SQL texts are replaced in place, so the rest of each text keeps its
// exact bytes.

#include <algorithm>

#include <fmt/format.h>

#include "pelmora/catalog/catalog.h"

namespace pelmora {

namespace {

// For table names, which need the same full folding as the map keys. Column names are compared
// with ascii_name_eq instead; mixing the two would make a rename disagree with the lookups.
bool same_name(std::string_view a, std::string_view b) { return catalog_key(a) == catalog_key(b); }

// Which identifier occurrences a rename touches.
struct RenameScope {
    // The views own nothing, so the strings behind them must outlive the scope. Both rename
    // methods therefore copy the old name before overwriting it in the definition.
    std::string_view old_name;
    std::string_view new_name;
    bool unqualified = true;               // bare occurrences
    // Compared with the word before the dot, ignoring ASCII case: with "t" listed, "T.a" is a
    // candidate and "u.a" is not.
    std::vector<std::string_view> qualifiers;  // occurrences after "<qualifier>."
    // Also switches the comparison of the name itself from ascii_name_eq to same_name; the two
    // fields above are then not consulted.
    bool table_name = false;               // renaming a table: never after a dot
};

bool is_word_byte(unsigned char c) {
    // Bytes from 0x80 up count as word bytes, so a multi-byte UTF-8 name stays one word instead of
    // being cut in the middle.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

// Byte offsets with an exclusive end: in SELECT "id" the name has begin 8 and end 10.
struct Word {
    size_t begin;  // span of the name itself (inside quotes for a quoted name)
    size_t end;
};

// Identifier words of an SQL text, outside string literals and comments. Working on the
// text itself keeps its layout byte for byte where nothing is renamed.
std::vector<Word> sql_words(std::string_view sql) {
    std::vector<Word> out;
    size_t i = 0;
    const size_t n = sql.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(sql[i]);
        if (c == '\'') {
            size_t j = i + 1;
            while (j < n) {
                // A backslash or a doubled quote takes the next byte with it, so the inner quotes
                // of 'it''s' do not end the literal. On unterminated text j may step past n; the
                // bounds checks of both loops then end the scan.
                if (sql[j] == '\\') j += 2;
                else if (sql[j] == '\'' && j + 1 < n && sql[j + 1] == '\'') j += 2;
                else if (sql[j] == '\'') break;
                else ++j;
            }
            i = j + 1;
        } else if (c == '"' || c == '`') {
            size_t j = sql.find(static_cast<char>(c), i + 1);
            // With no closing quote the rest cannot be split reliably, so the words found so far
            // are returned.
            if (j == std::string_view::npos) return out;
            out.push_back({i + 1, j});
            i = j + 1;
        } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
            size_t j = sql.find('\n', i);
            i = j == std::string_view::npos ? n : j;
        } else if (c >= '0' && c <= '9') {
            while (i < n && is_word_byte(static_cast<unsigned char>(sql[i]))) ++i;
        } else if (is_word_byte(c)) {
            // Digits are taken by the branch above, so an unquoted word does not start with one,
            // and "1e5" yields no word "e5".
            size_t j = i;
            while (j < n && is_word_byte(static_cast<unsigned char>(sql[j]))) ++j;
            out.push_back({i, j});
            i = j;
        } else {
            ++i;
        }
    }
    return out;
}

// Gives no value when no word qualifies, and a value when one does, even if the new name equals
// the old. The result is pieced together around the renamed words: "a" to "b" in "a > 0 AND t.a <
// 9", with the qualifier "t", gives "b > 0 AND t.b < 9".
std::optional<std::string> rename_in_sql(std::string_view sql, const RenameScope& s) {
    auto words = sql_words(sql);
    auto prev_char = [&](size_t pos) -> int {
        while (pos > 0) {
            char c = sql[--pos];
            // A quoted name's span leaves out its quotes, so they are stepped over to reach what
            // lies beyond: in "t"."a" the character found before a is the dot.
            if (c == '"' || c == '`') continue;
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
        }
        return -1;
    };
    auto next_char = [&](size_t pos) -> int {
        while (pos < sql.size()) {
            char c = sql[pos++];
            if (c == '"' || c == '`') continue;
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
        }
        return -1;
    };
    std::string out;
    size_t copied = 0;
    for (size_t w = 0; w < words.size(); ++w) {
        std::string_view word = sql.substr(words[w].begin, words[w].end - words[w].begin);
        bool match = s.table_name ? same_name(word, s.old_name) : ascii_name_eq(word, s.old_name);
        if (!match) continue;
        if (next_char(words[w].end) == '(') continue;  // a function name
        bool after_dot = prev_char(words[w].begin) == '.';
        if (s.table_name) {
            if (after_dot) continue;
        } else if (after_dot) {
            if (w == 0) continue;
            std::string_view q = sql.substr(words[w - 1].begin, words[w - 1].end - words[w - 1].begin);
            if (std::none_of(s.qualifiers.begin(), s.qualifiers.end(),
                             [&](std::string_view x) { return ascii_name_eq(q, x); })) {
                continue;
            }
        } else if (!s.unqualified || next_char(words[w].end) == '.') {
            // A bare word followed by a dot is itself a qualifier: in "a.b" the "a" is not the
            // column being renamed.
            continue;
        }
        // Copies the untouched stretch since the last renamed word, opening quote included, so a
        // quoted name stays quoted under its new name.
        out.append(sql.substr(copied, words[w].begin - copied));
        out.append(s.new_name);
        copied = words[w].end;
    }
    if (copied == 0 && out.empty()) return std::nullopt;
    out.append(sql.substr(copied));
    return out;
}

bool rename_text(std::string& text, const RenameScope& s) {
    // The text is replaced only on a match, and the result tells the caller whether the stored row
    // has to be rewritten.
    if (auto r = rename_in_sql(text, s)) {
        text = std::move(*r);
        return true;
    }
    return false;
}

bool rename_opt_text(std::optional<std::string>& text, const RenameScope& s) {
    return text && rename_text(*text, s);
}

bool rename_in_list(std::vector<std::string>& list, std::string_view old_name, std::string_view new_name) {
    bool changed = false;
    for (auto& n : list) {
        if (ascii_name_eq(n, old_name)) {
            n = std::string(new_name);
            changed = true;
        }
    }
    return changed;
}

// Whether an SQL text mentions a column of `table` (bare or qualified by the table, NEW or OLD).
bool sql_uses_column(std::string_view sql, std::string_view column, std::string_view table) {
    // The replacement text is discarded and only the match counts; a column that is itself called
    // x is found too, as a match gives a value even when the text comes out the same.
    RenameScope s{column, "x", true, {table, "NEW", "OLD"}, false};
    return rename_in_sql(sql, s).has_value();
}

// A view reads the table's columns unqualified only when the table is its one source.
bool view_reads_only(std::string_view sql, std::string_view table) {
    // True needs a single FROM, followed by this table, and no JOIN: "SELECT a FROM t WHERE a > 1"
    // passes for "t", "SELECT a FROM t JOIN u" does not. On false, rename_column changes only
    // names qualified by the table.
    auto words = sql_words(sql);
    bool from_table = false;
    for (size_t w = 0; w < words.size(); ++w) {
        std::string_view word = sql.substr(words[w].begin, words[w].end - words[w].begin);
        if (ascii_name_eq(word, "join")) return false;
        if (ascii_name_eq(word, "from")) {
            if (w + 1 >= words.size()) return false;
            std::string_view src = sql.substr(words[w + 1].begin, words[w + 1].end - words[w + 1].begin);
            if (!same_name(src, table) || from_table) return false;
            size_t after = words[w + 1].end;
            while (after < sql.size() && sql[after] == ' ') ++after;
            if (after < sql.size() && sql[after] == ',') return false;
            from_table = true;
        }
    }
    return from_table;
}

}  // namespace

DbResult<void> Catalog::rename_table(CatalogStorage& store, std::string_view old_name, std::string_view new_name) {
    auto it = tables_.find(catalog_key(old_name));
    if (it == tables_.end()) return std::unexpected(DbError::table_not_found(std::string(old_name)));
    std::string new_key = catalog_key(new_name);
    if (tables_.contains(new_key) || views_.contains(new_key)) {
        return std::unexpected(
            DbError::table_exists_sentence(fmt::format("Table or view '{}' already exists", new_name)));
    }
    auto entry = std::move(it->second);
    // Taken out because its key changes, and put back under new_key as the last step. Until then
    // the loop over tables_ does not see this table, so its references to itself are handled here.
    // An error return in between leaves it out of the map.
    tables_.erase(it);
    // A copy, because the next line overwrites the name while table_scope and the loops below go
    // on reading the old one.
    const std::string old_def_name = entry.def.name;
    entry.def.name = std::string(new_name);
    RenameScope table_scope{old_def_name, new_name, true, {}, true};
    for (auto& c : entry.def.columns) {
        rename_opt_text(c.check_expr, table_scope);
        rename_opt_text(c.generated_expr, table_scope);
        if (c.references && same_name(c.references->table, old_def_name)) c.references->table = std::string(new_name);
    }
    for (auto& c : entry.def.check_constraints) rename_text(c.expr_sql, table_scope);
    for (auto& f : entry.def.foreign_keys) {
        if (same_name(f.ref_table, old_def_name)) f.ref_table = std::string(new_name);
    }
    // Only the catalog row is replaced, under the same id; root_page is unchanged, so the table's
    // rows stay where they are.
    if (auto r = rewrite_row(store, entry.catalog_id, serialize_table_def(entry.def)); !r) return r;

    // Every other definition naming the table.
    for (auto& [k, e] : tables_) {
        bool changed = false;
        for (auto& c : e.def.columns) {
            if (c.references && same_name(c.references->table, old_def_name)) {
                c.references->table = std::string(new_name);
                changed = true;
            }
        }
        for (auto& f : e.def.foreign_keys) {
            if (same_name(f.ref_table, old_def_name)) {
                f.ref_table = std::string(new_name);
                changed = true;
            }
        }
        if (changed) {
            if (auto r = rewrite_row(store, e.catalog_id, serialize_table_def(e.def)); !r) return r;
        }
    }
    for (auto& [k, e] : indexes_) {
        if (!same_name(e.def.table, old_def_name)) continue;
        e.def.table = std::string(new_name);
        for (auto& term : e.def.columns) rename_text(term, table_scope);
        rename_text(e.def.column, table_scope);
        rename_opt_text(e.def.predicate_sql, table_scope);
        if (auto r = rewrite_row(store, e.catalog_id, serialize_index_def(e.def)); !r) return r;
    }
    for (auto& [k, e] : triggers_) {
        bool changed = false;
        if (same_name(e.def.table, old_def_name)) {
            e.def.table = std::string(new_name);
            changed = true;
        }
        changed |= rename_opt_text(e.def.when_sql, table_scope);
        // With || in place of |= the body would be skipped once changed is true. Triggers on other
        // tables are searched as well, since their bodies may name this one.
        changed |= rename_text(e.def.body_sql, table_scope);
        if (changed) {
            if (auto r = rewrite_row(store, e.catalog_id, serialize_trigger_def(e.def)); !r) return r;
        }
    }
    for (auto& [k, e] : views_) {
        if (rename_text(e.def.query_sql, table_scope)) {
            if (auto r = rewrite_row(store, e.catalog_id, serialize_view_def(e.def)); !r) return r;
        }
    }
    // One stamp covers all the rows rewritten above, as rewrite_row makes none.
    if (auto r = store.stamp_schema_change(); !r) return r;
    // Keys cannot be changed inside the map; taking the node out allows it without copying the
    // statistics. The node is empty when the table has none.
    if (auto s = table_stats_.extract(catalog_key(old_def_name))) {
        s.key() = new_key;
        table_stats_.insert(std::move(s));
    }
    tables_[new_key] = std::move(entry);
    return {};
}

DbResult<void> Catalog::add_column(CatalogStorage& store, std::string_view table, ColumnDef column) {
    auto it = tables_.find(catalog_key(table));
    if (it == tables_.end()) return std::unexpected(DbError::table_not_found(std::string(table)));
    auto& def = it->second.def;
    for (const auto& c : def.columns) {
        if (ascii_name_eq(c.name, column.name)) {
            return std::unexpected(
                DbError::sql_syntax(fmt::format("Column '{}' already exists in table '{}'", column.name, table)));
        }
    }
    // Rows already stored are not rewritten and so lack a value for the new column, which
    // drop_column allows for. Growing the vector may also move the columns, so earlier pointers to
    // them are no longer valid.
    def.columns.push_back(std::move(column));
    if (auto r = rewrite_row(store, it->second.catalog_id, serialize_table_def(def)); !r) return r;
    return store.stamp_schema_change();
}

DbResult<void> Catalog::drop_column(CatalogStorage& store, std::string_view table, std::string_view column) {
    auto it = tables_.find(catalog_key(table));
    if (it == tables_.end()) return std::unexpected(DbError::table_not_found(std::string(table)));
    auto& def = it->second.def;
    auto cit = std::find_if(def.columns.begin(), def.columns.end(),
                            [&](const ColumnDef& c) { return ascii_name_eq(c.name, column); });
    if (cit == def.columns.end()) return std::unexpected(DbError::column_not_found(std::string(column)));
    if (cit->primary_key) {
        return std::unexpected(DbError::constraint(
            fmt::format("Cannot drop PRIMARY KEY column '{}' from table '{}'", column, table)));
    }
    if (def.columns.size() == 1) {
        return std::unexpected(DbError::constraint(
            fmt::format("Cannot drop column '{}': table must have at least one column", column)));
    }
    // A definition left naming a dropped column would fail on every later use.
    auto used_by = [&](const std::string& what) {
        return std::unexpected(DbError::constraint(fmt::format("Cannot drop column '{}': used by {}", column, what)));
    };
    // A reference into the column, valid only until the erase below. The checks that use it come
    // before the first change, so a refusal leaves definition and rows as they were.
    const std::string& col_name = cit->name;
    for (const auto& [k, e] : indexes_) {
        if (!same_name(e.def.table, def.name)) continue;
        for (const auto& term : e.def.key_terms()) {
            // The whole term is compared first: a plain column name with a space, such as "first
            // name", would be split in two by the word scan and missed.
            if (ascii_name_eq(term, col_name) || sql_uses_column(term, col_name, def.name)) {
                return used_by(fmt::format("index '{}'", e.def.name));
            }
        }
        if (e.def.predicate_sql && sql_uses_column(*e.def.predicate_sql, col_name, def.name)) {
            return used_by(fmt::format("index '{}'", e.def.name));
        }
    }
    for (const auto& c : def.columns) {
        // The dropped column's own CHECK and generated text go with it, so they do not count as a
        // use.
        if (&c == &*cit) continue;
        if ((c.check_expr && sql_uses_column(*c.check_expr, col_name, def.name)) ||
            (c.generated_expr && sql_uses_column(*c.generated_expr, col_name, def.name))) {
            return used_by(fmt::format("column '{}'", c.name));
        }
    }
    for (const auto& c : def.check_constraints) {
        if (sql_uses_column(c.expr_sql, col_name, def.name)) return used_by("a CHECK constraint");
    }
    for (const auto& u : def.unique_constraints) {
        if (std::any_of(u.begin(), u.end(), [&](const std::string& n) { return ascii_name_eq(n, col_name); })) {
            return used_by("a UNIQUE constraint");
        }
    }
    if (std::any_of(def.primary_key_columns.begin(), def.primary_key_columns.end(),
                    [&](const std::string& n) { return ascii_name_eq(n, col_name); })) {
        return used_by("the PRIMARY KEY");
    }
    for (const auto& f : def.foreign_keys) {
        if (std::any_of(f.columns.begin(), f.columns.end(), [&](const std::string& n) { return ascii_name_eq(n, col_name); })) {
            return used_by("a foreign key");
        }
    }
    if (def.fts_config && std::any_of(def.fts_config->columns.begin(), def.fts_config->columns.end(),
                                      [&](const std::string& n) { return ascii_name_eq(n, col_name); })) {
        return used_by("the full-text index");
    }
    // Looks for foreign keys pointing at the column from all tables, this one included. A
    // REFERENCES that names no column does not block the drop.
    for (const auto& [k, e] : tables_) {
        for (const auto& c : e.def.columns) {
            if (c.references && same_name(c.references->table, def.name) &&
                (!c.references->column || ascii_name_eq(*c.references->column, col_name))) {
                if (c.references->column) return used_by(fmt::format("a foreign key of table '{}'", e.def.name));
            }
        }
        for (const auto& f : e.def.foreign_keys) {
            if (same_name(f.ref_table, def.name) &&
                std::any_of(f.ref_columns.begin(), f.ref_columns.end(),
                            [&](const std::string& n) { return ascii_name_eq(n, col_name); })) {
                return used_by(fmt::format("a foreign key of table '{}'", e.def.name));
            }
        }
    }

    // Position and old column names are taken before the erase, which invalidates cit; the stored
    // records still follow the old layout and are decoded by it.
    const size_t i = static_cast<size_t>(cit - def.columns.begin());
    std::vector<std::string> old_names;
    for (const auto& c : def.columns) old_names.push_back(c.name);
    def.columns.erase(cit);

    // Collected in full before the first write, so the tree is not changed while it is being
    // walked.
    auto rows = store.collect_all(def.root_page);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& [row_id, record] : *rows) {
        auto values = store.decode_record(record, old_names);
        if (!values) continue;  // an undecodable record stays as it is
        // A record shorter than the column list may hold no value to remove. With columns id,
        // name, age and "name" dropped (i = 1), the record (7, 'Ann', 30) becomes (7, 30), while
        // (7) stays as it is.
        if (values->size() <= i) continue;
        values->erase(values->begin() + static_cast<std::ptrdiff_t>(i));
        auto encoded = store.encode_record(*values);
        if (!encoded) return std::unexpected(encoded.error());
        if (auto r = store.insert(def.root_page, row_id, *encoded); !r) return r;
    }
    if (auto r = rewrite_row(store, it->second.catalog_id, serialize_table_def(def)); !r) return r;
    return store.stamp_schema_change();
}

DbResult<void> Catalog::rename_column(CatalogStorage& store, std::string_view table, std::string_view old_name,
                                      std::string_view new_name) {
    auto it = tables_.find(catalog_key(table));
    if (it == tables_.end()) return std::unexpected(DbError::table_not_found(std::string(table)));
    auto& def = it->second.def;
    for (const auto& c : def.columns) {
        if (ascii_name_eq(c.name, new_name)) {
            return std::unexpected(
                DbError::sql_syntax(fmt::format("Column '{}' already exists in table '{}'", new_name, table)));
        }
    }
    auto cit = std::find_if(def.columns.begin(), def.columns.end(),
                            [&](const ColumnDef& c) { return ascii_name_eq(c.name, old_name); });
    if (cit == def.columns.end()) return std::unexpected(DbError::column_not_found(std::string(old_name)));
    // Copied as declared, since the next line overwrites it and the scopes hold only views of it.
    const std::string old_col = cit->name;
    cit->name = std::string(new_name);

    // Own texts read the column bare or qualified by the table; trigger texts through NEW/OLD.
    RenameScope own{old_col, new_name, true, {def.name}, false};
    // Bare words are left alone, as a trigger body may work on other tables: in "UPDATE log SET a
    // = NEW.a" only the second "a" changes.
    RenameScope trigger_scope{old_col, new_name, false, {def.name, "NEW", "OLD"}, false};
    // For texts that may read other tables too, where a bare name could be a column of one of
    // those.
    RenameScope qualified{old_col, new_name, false, {def.name}, false};
    for (auto& c : def.columns) {
        rename_opt_text(c.check_expr, own);
        rename_opt_text(c.generated_expr, own);
        if (c.references && same_name(c.references->table, def.name) && c.references->column &&
            ascii_name_eq(*c.references->column, old_col)) {
            c.references->column = std::string(new_name);  // a self-reference
        }
    }
    for (auto& c : def.check_constraints) rename_text(c.expr_sql, own);
    for (auto& u : def.unique_constraints) rename_in_list(u, old_col, new_name);
    rename_in_list(def.primary_key_columns, old_col, new_name);
    for (auto& f : def.foreign_keys) {
        // The key's own columns lie in this table in every case; ref_columns lie in the parent and
        // count only if the parent is this table.
        rename_in_list(f.columns, old_col, new_name);
        if (same_name(f.ref_table, def.name)) rename_in_list(f.ref_columns, old_col, new_name);
    }
    if (def.fts_config) rename_in_list(def.fts_config->columns, old_col, new_name);
    // A column rename changes definitions only; no record of the table is rewritten.
    if (auto r = rewrite_row(store, it->second.catalog_id, serialize_table_def(def)); !r) return r;

    for (auto& [k, e] : tables_) {
        if (&e == &it->second) continue;
        bool changed = false;
        for (auto& c : e.def.columns) {
            if (c.references && same_name(c.references->table, def.name) && c.references->column &&
                ascii_name_eq(*c.references->column, old_col)) {
                c.references->column = std::string(new_name);
                changed = true;
            }
        }
        for (auto& f : e.def.foreign_keys) {
            if (same_name(f.ref_table, def.name)) changed |= rename_in_list(f.ref_columns, old_col, new_name);
        }
        if (changed) {
            if (auto r = rewrite_row(store, e.catalog_id, serialize_table_def(e.def)); !r) return r;
        }
    }
    for (auto& [k, e] : indexes_) {
        if (!same_name(e.def.table, def.name)) continue;
        bool changed = false;
        auto rename_term = [&](std::string& term) {
            // A plain name is replaced as a whole, so names that the word scan would split still
            // match; other terms are searched as SQL.
            if (ascii_name_eq(term, old_col)) {
                term = std::string(new_name);
                return true;
            }
            return rename_text(term, own);
        };
        changed |= rename_term(e.def.column);
        for (auto& term : e.def.columns) changed |= rename_term(term);
        changed |= rename_opt_text(e.def.predicate_sql, own);
        if (changed) {
            if (auto r = rewrite_row(store, e.catalog_id, serialize_index_def(e.def)); !r) return r;
        }
    }
    for (auto& [k, e] : triggers_) {
        // NEW and OLD stand for rows of the trigger's own table, so on a trigger of another table
        // "NEW.a" must stay, and only names qualified by this table change.
        const RenameScope& scope = same_name(e.def.table, def.name) ? trigger_scope : qualified;
        bool changed = rename_opt_text(e.def.when_sql, scope);
        changed |= rename_text(e.def.body_sql, scope);
        if (changed) {
            if (auto r = rewrite_row(store, e.catalog_id, serialize_trigger_def(e.def)); !r) return r;
        }
    }
    for (auto& [k, e] : views_) {
        // With this table as the one source, a bare "a" is taken to be its column. In a join it
        // could come from the other table, so there only the qualified form changes.
        const RenameScope& scope = view_reads_only(e.def.query_sql, def.name) ? own : qualified;
        if (rename_text(e.def.query_sql, scope)) {
            if (auto r = rewrite_row(store, e.catalog_id, serialize_view_def(e.def)); !r) return r;
        }
    }
    return store.stamp_schema_change();
}

}  // namespace pelmora
