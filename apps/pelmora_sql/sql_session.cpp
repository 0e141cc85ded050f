#include "apps/pelmora_sql/sql_session.h"

#include <algorithm>

#include <fmt/format.h>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/record_codec.h"
#include "pelmora/catalog/pager_catalog_storage.h"
#include "pelmora/pelmora.h"
#include "pelmora/sql/lexer.h"
#include "pelmora/sql/parser.h"
#include "pelmora/sql/sql_text.h"

namespace pelmora_sql {

using namespace pelmora;

std::string display(const Value& v) {
    if (v.kind() != Value::Kind::Real) return v.to_string();
    std::string s;
    format_debug_number(v.as_real(), s);
    // The short form of a large or tiny number has no point: 1e16 reads as 1.0e16.
    if (const size_t e = s.find('e'); e != std::string::npos && s.find('.') == std::string::npos) s.insert(e, ".0");
    return s;
}

namespace {

std::string text_head(std::string_view sql) {
    const size_t start = sql.find_first_not_of(" \t\r\n");
    return start == std::string_view::npos ? std::string() : ascii_upper(sql.substr(start, 8));
}

// The Cypher reads the handle answers with rows: texts starting with MATCH or CYPHER.
bool is_cypher_read(std::string_view sql) {
    const std::string head = text_head(sql);
    return head.starts_with("MATCH") || head.starts_with("CYPHER");
}

// Writes whose RETURNING items make rows.
bool returns_written_rows(const Statement& st) {
    if (const auto* i = std::get_if<stmt::Insert>(&st.v)) return i->returning.has_value();
    if (const auto* i = std::get_if<stmt::InsertMany>(&st.v)) return i->returning.has_value();
    if (const auto* u = std::get_if<stmt::Update>(&st.v)) return u->returning.has_value();
    if (const auto* d = std::get_if<stmt::Delete>(&st.v)) return d->returning.has_value();
    return false;
}

// Cypher texts, where "--" is an arrow and not a comment.
bool is_cypher(std::string_view sql) {
    const std::string head = text_head(sql);
    return is_cypher_read(sql) || head.starts_with("CREATE (") || head.starts_with("CREATE(");
}

}  // namespace

DbResult<StatementResult> run_sql(Database& db, std::string_view sql) {
    StatementResult out;
    auto parsed = parse_sql(sql);
    // Text that does not parse goes to execute, which reports the parse error (a Cypher
    // CREATE is not SQL and goes there too).
    out.returns_rows = is_cypher_read(sql) || (parsed && (returns_rows(*parsed) || returns_written_rows(*parsed)));
    if (out.returns_rows) {
        auto rows = db.query(sql);
        if (!rows) return std::unexpected(rows.error());
        out.rows = std::move(*rows);
    } else {
        auto n = db.execute(sql);
        if (!n) return std::unexpected(n.error());
        out.count = *n;
    }
    return out;
}

DbResult<std::vector<std::string>> dump_table(Database& db, std::string_view table) {
    return db.with_locked_state([&](EngineState& state, Pager& pager) -> DbResult<std::vector<std::string>> {
        const TableDef* t = state.catalog.get_table(table);
        if (!t) return std::unexpected(DbError::table_not_found(std::string(table)));
        std::vector<std::string> names;
        for (const auto& c : t->columns) names.push_back(c.name);
        auto cols = std::make_shared<const std::vector<std::string>>(names);
        std::vector<std::string> lines;
        auto scan = btree_scan_signed_range(pager, t->root_page, std::nullopt, std::nullopt, false,
                                            [&](uint64_t, std::span<const uint8_t> payload) -> DbResult<bool> {
                                                auto row = decode_row(payload, cols);
                                                if (!row) {
                                                    // System tables keep JSON texts, not records.
                                                    lines.emplace_back(reinterpret_cast<const char*>(payload.data()),
                                                                       payload.size());
                                                    return true;
                                                }
                                                std::string line;
                                                for (size_t i = 0; i < row->values.size(); ++i) {
                                                    if (i) line += '\t';
                                                    line += display(row->values[i]);
                                                }
                                                lines.push_back(std::move(line));
                                                return true;
                                            });
        if (!scan) return std::unexpected(scan.error());
        return lines;
    });
}

namespace {

// `row_ids`: false leaves next_row_id out, since a load raises it above the stored keys
// while the running catalog may still hold the older number.
std::string catalog_digest(const Catalog& c, bool row_ids) {
    std::vector<std::string> parts;
    for (auto t : c.table_defs()) {
        if (!row_ids) t.next_row_id = 0;
        parts.push_back("table " + serialize_table_def(t));
    }
    for (const auto& i : c.index_defs())
        parts.push_back(fmt::format("index {} {} root {}", i.name, i.table, i.root_page));
    for (const auto& t : c.trigger_defs()) parts.push_back("trigger " + t.name + " " + t.table);
    for (const auto& v : c.view_defs()) parts.push_back("view " + v.name);
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (auto& p : parts) out += p + "\n";
    return out;
}

}  // namespace

std::string state_digest(Database& db) {
    return db.with_locked_state([&](EngineState& state, Pager& pager) {
        std::string out;
        const DbHeader& h = pager.header();
        out += fmt::format("pages {} free {} head {} schema {} vroot {} txn {} sp {}\n", h.page_count,
                           h.free_page_count, h.freelist_head, h.schema_counter, h.vector_snapshot_root,
                           pager.in_transaction(), pager.savepoint_count());
        out += fmt::format("flags fk {} sv {}\n", state.foreign_keys, state.system_versioning);
        PagerCatalogStorage store(pager);
        auto fresh = Catalog::load(store);
        if (!fresh) return "catalog does not load: " + fresh.error().message();
        const std::string on_file = catalog_digest(*fresh, true);
        if (catalog_digest(*fresh, false) != catalog_digest(state.catalog, false))
            out += "in-memory catalog differs from the file\n";
        out += on_file;
        std::vector<uint32_t> roots{1};
        for (const auto& t : fresh->table_defs()) roots.push_back(t.root_page);
        // Index trees hold the buckets: a failed write must leave every posting as it was.
        for (const auto& i : fresh->index_defs()) roots.push_back(i.root_page);
        for (uint32_t root : roots) {
            auto cells = btree_collect_all(pager, root);
            if (!cells) {
                out += fmt::format("tree {} unreadable: {}\n", root, cells.error().message());
                continue;
            }
            out += fmt::format("tree {} rows {}\n", root, cells->size());
            for (const auto& c : *cells) {
                out += fmt::format("{}:", c.row_id);
                out.append(reinterpret_cast<const char*>(c.payload.data()), c.payload.size());
                out += '\n';
            }
        }
        std::vector<std::string> graph;
        for (const Node* n : state.graph.all_nodes()) graph.push_back(fmt::format("node {} {} {}", n->id, n->label, n->properties));
        for (const EdgeRef& e : state.graph.all_edges())
            graph.push_back(fmt::format("edge {} {}->{} {} {}", e.id(), e.from_id(), e.to_id(), e.label(), e.properties()));
        std::sort(graph.begin(), graph.end());
        for (auto& g : graph) out += g + "\n";
        out += fmt::format("next edge {}\n", state.graph.next_edge_id());
        return out;
    });
}

namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

bool word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The words a statement begins with, upper-cased, up to `n` of them.
std::vector<std::string> head_words(std::string_view text, size_t n) {
    std::vector<std::string> words;
    size_t i = 0;
    while (words.size() < n) {
        while (i < text.size() && !word_byte(text[i])) {
            if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n') return words;
            ++i;
        }
        const size_t start = i;
        while (i < text.size() && word_byte(text[i])) ++i;
        if (i == start) break;
        words.push_back(ascii_upper(text.substr(start, i - start)));
    }
    return words;
}

// Whether the ";" just appended ends the statement: always, except inside CREATE TRIGGER,
// whose body holds statements of its own and ends at the END that closes its BEGIN (CASE
// ... END nests, as the parser counts it).
bool statement_ends(std::string_view current) {
    const auto words = head_words(current, 3);
    const bool temp = words.size() == 3 && (words[1] == "TEMP" || words[1] == "TEMPORARY");
    const bool trigger =
        words.size() >= 2 && words[0] == "CREATE" && (words[1] == "TRIGGER" || (temp && words[2] == "TRIGGER"));
    if (!trigger) return true;
    auto tokens = tokenize_sql(current);
    if (!tokens) return true;  // the parser reports it
    int depth = 0;
    for (const Token& t : *tokens) {
        if (t.is(Tok::Begin) || (depth > 0 && t.is(Tok::Case))) ++depth;
        else if (depth > 0 && t.is(Tok::End) && --depth == 0) return true;
    }
    return false;
}

// The position after the quote that closes the one at `open`, read as the lexer reads it
// (a doubled quote or a backslash escape stays inside); npos when the text ends first.
size_t quote_end(std::string_view text, size_t open) {
    const char q = text[open];
    for (size_t p = open + 1; p < text.size(); ++p) {
        if (text[p] == '\\') {
            ++p;
            continue;
        }
        if (text[p] != q) continue;
        if (p + 1 < text.size() && text[p + 1] == q) {
            ++p;
            continue;
        }
        return p + 1;
    }
    return std::string_view::npos;
}

// Cuts the complete items off the front of `text` into `items`, returning the bytes they
// took; at the end of input what is left counts as complete too. `open` tells whether a
// statement has begun in the text left over.
size_t scan_items(std::string_view text, bool at_end, std::vector<ScriptItem>& items, bool& open) {
    std::string current;
    size_t i = 0, consumed = 0;
    bool incomplete = false;
    while (i < text.size() && !incomplete) {
        const char c = text[i];
        if (c == '.' && blank(current)) {
            const size_t end = text.find('\n', i);
            if (end == std::string_view::npos && !at_end) break;
            std::string line(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
            items.push_back({true, line});
            current.clear();
            i = end == std::string_view::npos ? text.size() : end + 1;
            consumed = i;
            continue;
        }
        if (c == '\'' || c == '"' || c == '`' || (c == '/' && i + 1 < text.size() && text[i + 1] == '*')) {
            size_t stop = c == '/' ? text.find("*/", i + 2) : quote_end(text, i);
            if (stop == std::string_view::npos) {
                if (!at_end) incomplete = true;
                stop = text.size();
            } else if (c == '/') {
                stop += 2;
            }
            current.append(text.substr(i, stop - i));
            i = stop;
            continue;
        }
        if (c == '-' && i + 1 < text.size() && text[i + 1] == '-' && !is_cypher(current)) {
            const size_t end = text.find('\n', i);
            i = end == std::string_view::npos ? text.size() : end;
            continue;
        }
        current += c;
        ++i;
        if (c == ';' && statement_ends(current)) {
            if (!blank(current.substr(0, current.size() - 1))) items.push_back({false, current});
            current.clear();
            consumed = i;
        }
    }
    if (at_end) {
        if (!blank(current)) items.push_back({false, current});
        current.clear();
        consumed = text.size();
    }
    open = !blank(current);
    return consumed;
}

}  // namespace

std::vector<ScriptItem> ScriptSplitter::take(bool at_end) {
    std::vector<ScriptItem> items;
    const size_t used = scan_items(buffer_, at_end, items, open_);
    buffer_.erase(0, used);
    return items;
}

std::vector<ScriptItem> ScriptSplitter::take_complete() { return take(false); }

std::vector<ScriptItem> ScriptSplitter::take_rest() { return take(true); }

std::vector<ScriptItem> split_script(std::string_view script) {
    ScriptSplitter s;
    s.feed(script);
    return s.take_rest();
}

}  // namespace pelmora_sql
