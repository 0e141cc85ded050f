#include "apps/pelmora_sql/sql_session.h"

#include <algorithm>

#include <fmt/format.h>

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
size_t scan_items(std::string_view text, bool at_end, size_t first_line, std::vector<ScriptItem>& items, bool& open) {
    std::string current;
    size_t i = 0, consumed = 0;
    bool incomplete = false;
    // The line of the current item's first byte, counted as the scan goes.
    size_t counted = 0, line = first_line, item_line = first_line;
    auto line_at = [&](size_t pos) {
        for (; counted < pos; ++counted) line += text[counted] == '\n';
        return line;
    };
    while (i < text.size() && !incomplete) {
        const char c = text[i];
        if (blank(current) && c != ' ' && c != '\t' && c != '\r' && c != '\n') item_line = line_at(i);
        if (c == '.' && blank(current)) {
            const size_t end = text.find('\n', i);
            if (end == std::string_view::npos && !at_end) break;
            std::string line_text(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
            while (!line_text.empty() && (line_text.back() == '\r' || line_text.back() == ' ')) line_text.pop_back();
            items.push_back({true, line_text, item_line});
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
            if (!blank(current.substr(0, current.size() - 1))) items.push_back({false, current, item_line});
            current.clear();
            consumed = i;
        }
    }
    if (at_end) {
        if (!blank(current)) items.push_back({false, current, item_line});
        current.clear();
        consumed = text.size();
    }
    open = !blank(current);
    return consumed;
}

}  // namespace

std::vector<ScriptItem> ScriptSplitter::take(bool at_end) {
    std::vector<ScriptItem> items;
    const size_t used = scan_items(buffer_, at_end, line_, items, open_);
    line_ += static_cast<size_t>(std::count(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(used), '\n'));
    buffer_.erase(0, used);
    return items;
}

void ScriptSplitter::clear() {
    line_ += static_cast<size_t>(std::count(buffer_.begin(), buffer_.end(), '\n'));
    buffer_.clear();
    open_ = false;
}

std::vector<ScriptItem> ScriptSplitter::take_complete() { return take(false); }

std::vector<ScriptItem> ScriptSplitter::take_rest() { return take(true); }

std::vector<ScriptItem> split_script(std::string_view script) {
    ScriptSplitter s;
    s.feed(script);
    return s.take_rest();
}

}  // namespace pelmora_sql
