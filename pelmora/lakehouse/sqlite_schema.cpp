// Column definitions of SQLite CREATE TABLE texts, read by tokens: quoted names keep
// their blanks and punctuation, comments and string literals are stepped over, and the
// rowid alias follows SQLite's own rule rather than a text search.
#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "pelmora/lakehouse/sqlite_reader.h"
#include "platform/ascii_text.h"

namespace pelmora {

namespace {

// Quoted is kept apart from Word because is_word accepts Word alone: a column named "check" in
// quotes can then never pass for the keyword. String text is unquoted as well, while Word and
// Number keep their spelling from the source.
struct SqlToken {
    enum class Kind { Word, Quoted, String, Number, Punct } kind;
    std::string text;  // unquoted for Quoted; the character for Punct
};

// Bytes from 0x80 up count as word characters, so a UTF-8 name stays one token. Digits count too,
// but tokenize tests for a leading digit first, so no Word starts with one.
bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Reads up to the closing `close`, where two in a row stand for one.
std::string read_quoted(std::string_view s, size_t& i, char close) {
    std::string out;
    // On entry i stands on the opening quote; on return it is just past the closing one.
    ++i;
    while (i < s.size()) {
        if (s[i] == close) {
            // Only ] has no doubled form. 'it''s' gives it's, but [a]] ends at the first ] and
            // leaves the second to the tokenizer.
            if (close != ']' && i + 1 < s.size() && s[i + 1] == close) {
                out += close;
                i += 2;
                continue;
            }
            ++i;
            return out;
        }
        out += s[i++];
    }
    // Without a closing quote the rest of the text is the token, and i is at the end, which also
    // stops tokenize.
    return out;
}

// Parentheses and commas inside quotes or comments never become Punct tokens, so callers can count
// depth and split on commas without looking at quoting. DEFAULT 'x,(y' yields one Word and one
// String.
std::vector<SqlToken> tokenize(std::string_view s) {
    std::vector<SqlToken> out;
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
        } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            while (i < s.size() && s[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            const size_t end = s.find("*/", i + 2);
            // An unclosed comment swallows the rest of the text.
            i = end == std::string_view::npos ? s.size() : end + 2;
        } else if (c == '"' || c == '`' || c == '[') {
            std::string name = read_quoted(s, i, c == '[' ? ']' : c);
            out.push_back({SqlToken::Kind::Quoted, std::move(name)});
        } else if (c == '\'') {
            std::string text = read_quoted(s, i, '\'');
            out.push_back({SqlToken::Kind::String, std::move(text)});
        } else if ((c >= '0' && c <= '9') || (c == '.' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9')) {
            const size_t start = i;
            if (c == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) i += 2;
            // A sign belongs to the number only straight after e or E: 1.5e-3 is one token, while
            // 3-1 gives three.
            while (i < s.size() && (is_word_char(s[i]) || s[i] == '.' ||
                                    ((s[i] == '+' || s[i] == '-') && (s[i - 1] == 'e' || s[i - 1] == 'E'))))
                ++i;
            out.push_back({SqlToken::Kind::Number, std::string(s.substr(start, i - start))});
        } else if (is_word_char(c)) {
            const size_t start = i;
            while (i < s.size() && is_word_char(s[i])) ++i;
            out.push_back({SqlToken::Kind::Word, std::string(s.substr(start, i - start))});
        } else {
            out.push_back({SqlToken::Kind::Punct, std::string(1, c)});
            ++i;
        }
    }
    return out;
}

bool is_word(const SqlToken& t, std::string_view w) {
    return t.kind == SqlToken::Kind::Word && platform::ascii_equals_ignore_case(t.text, w);
}
// Reading text[0] needs no length check, since tokenize gives every Punct exactly one character.
bool is_punct(const SqlToken& t, char c) { return t.kind == SqlToken::Kind::Punct && t.text[0] == c; }

using Piece = std::span<const SqlToken>;

// The words that end a column's type and begin its constraints.
bool starts_constraint(const SqlToken& t) {
    static constexpr std::string_view kWords[] = {"CONSTRAINT", "PRIMARY", "NOT",        "NULL",      "UNIQUE", "CHECK",
                                                  "DEFAULT",    "COLLATE", "REFERENCES", "GENERATED", "AS"};
    return t.kind == SqlToken::Kind::Word &&
           std::any_of(std::begin(kWords), std::end(kWords), [&](std::string_view w) { return is_word(t, w); });
}

bool is_table_constraint(Piece p) {
    // An empty piece counts as a constraint, which also keeps the p[0] reads below in range.
    if (p.empty()) return true;
    if (is_word(p[0], "CONSTRAINT") || is_word(p[0], "UNIQUE") || is_word(p[0], "CHECK")) return true;
    return p.size() > 1 && (is_word(p[0], "PRIMARY") || is_word(p[0], "FOREIGN")) && is_word(p[1], "KEY");
}

// Index of a top-level PRIMARY KEY in the piece, if any.
std::optional<size_t> primary_key_at(Piece p) {
    // Depth keeps words inside parentheses, such as those of a CHECK expression, from matching.
    // The loop stops one short of the end so that p[i + 1] exists, and an empty piece simply finds
    // nothing.
    int depth = 0;
    for (size_t i = 0; i + 1 < p.size(); ++i) {
        if (is_punct(p[i], '(')) ++depth;
        else if (is_punct(p[i], ')')) depth = std::max(0, depth - 1);
        else if (depth == 0 && is_word(p[i], "PRIMARY") && is_word(p[i + 1], "KEY")) return i;
    }
    return std::nullopt;
}

enum class Affinity { Integer, Text, Blob, Real, Numeric };

// The tests run in SQLite's order and the first match wins, so "FLOATING POINT" is Integer through
// the INT in POINT, not Real. The type must already be upper case. DECIMAL matches nothing and
// becomes Numeric.
Affinity affinity_of(const std::string& upper_type) {
    auto has = [&](const char* w) { return upper_type.find(w) != std::string::npos; };
    if (has("INT")) return Affinity::Integer;
    if (has("CHAR") || has("CLOB") || has("TEXT")) return Affinity::Text;
    if (has("BLOB") || upper_type.empty()) return Affinity::Blob;
    if (has("REAL") || has("FLOA") || has("DOUB")) return Affinity::Real;
    return Affinity::Numeric;
}

// The flag integer says which of i and d holds the number; the other stays 0.
struct Number {
    bool integer = true;
    int64_t i = 0;
    double d = 0;
    [[nodiscard]] Value value() const { return integer ? Value::integer(i) : Value::real(d); }
};

std::optional<Number> parse_number(std::string_view text, bool negative) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        uint64_t u = 0;
        auto r = std::from_chars(text.data() + 2, text.data() + text.size(), u, 16);
        if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
        // Hex digits are the 64-bit pattern, so 0xFFFFFFFFFFFFFFFF becomes -1. Negating while
        // still unsigned wraps instead of overflowing: -0x10 gives -16.
        return Number{true, static_cast<int64_t>(negative ? 0 - u : u), 0};
    }
    if (text.find_first_of(".eE") == std::string_view::npos) {
        int64_t v = 0;
        // The sign is joined before parsing because -9223372036854775808 fits int64 while its
        // digits alone do not. An integer outside the range falls through and is read as a double.
        const std::string signed_text = (negative ? "-" : "") + std::string(text);
        auto r = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
        if (r.ec == std::errc() && r.ptr == signed_text.data() + signed_text.size()) return Number{true, v, 0};
    }
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    // The whole text must be used up, so 12abc is no number rather than 12.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return Number{false, 0, negative ? -d : d};
}

// The literal after DEFAULT, if it is one (numbers, strings, blobs, NULL, TRUE, FALSE).
std::optional<Value> literal_default(Piece p, size_t at) {
    // DEFAULT may be the last token of its piece, which puts at past the end.
    if (at >= p.size()) return std::nullopt;
    const SqlToken& t = p[at];
    if (is_punct(t, '+') || is_punct(t, '-')) {
        // The tokenizer splits a sign from its number, so -5 arrives as two tokens and is put
        // together here.
        if (at + 1 < p.size() && p[at + 1].kind == SqlToken::Kind::Number)
            if (auto n = parse_number(p[at + 1].text, is_punct(t, '-'))) return n->value();
        return std::nullopt;
    }
    if (t.kind == SqlToken::Kind::Number) {
        if (auto n = parse_number(t.text, false)) return n->value();
        return std::nullopt;
    }
    if (t.kind == SqlToken::Kind::String) return Value::text(t.text);
    if (is_word(t, "NULL")) return Value::null();
    if (is_word(t, "TRUE")) return Value::integer(1);
    if (is_word(t, "FALSE")) return Value::integer(0);
    // The quote ends the word, so X'0aFF' arrives as the Word X and a String. Each pair of digits
    // makes one byte, here 0x0a and 0xff; an odd count or a character that is not a hex digit
    // voids the literal.
    if ((is_word(t, "X")) && at + 1 < p.size() && p[at + 1].kind == SqlToken::Kind::String) {
        const std::string& hex = p[at + 1].text;
        if (hex.size() % 2 != 0) return std::nullopt;
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < hex.size(); i += 2) {
            uint8_t b = 0;
            auto r = std::from_chars(hex.data() + i, hex.data() + i + 2, b, 16);
            if (r.ec != std::errc() || r.ptr != hex.data() + i + 2) return std::nullopt;
            bytes.push_back(b);
        }
        return Value::blob(std::move(bytes));
    }
    // CURRENT_TIMESTAMP or an expression in parentheses ends here, and the caller leaves that
    // column's default Null.
    return std::nullopt;
}

// A number as SQLite writes it into a TEXT column: 2.0 becomes '2.0'.
std::string number_text(const Value& v) {
    if (v.kind() == Value::Kind::Integer) return std::to_string(v.as_integer());
    std::string s = fmt::format("{:.15g}", v.as_real());
    // The letters i and n catch inf and nan, which must not gain a ".0".
    if (s.find_first_of(".eEin") == std::string::npos) s += ".0";
    return s;
}

// SQLite's affinity applied to a default, as it shows the default for older rows.
Value with_affinity(const Value& v, Affinity a) {
    std::optional<Number> n;
    if (v.kind() == Value::Kind::Integer) n = Number{true, v.as_integer(), 0};
    else if (v.kind() == Value::Kind::Real) n = Number{false, 0, v.as_real()};
    const bool from_text = v.kind() == Value::Kind::Text;
    // Blob affinity changes nothing, and Text affinity converts only numbers, so nulls, texts and
    // blobs pass through it.
    if (a == Affinity::Blob || (a == Affinity::Text && !n)) return v;
    if (a == Affinity::Text) return Value::text(number_text(v));
    // For the numeric affinities a text that reads wholly as a number becomes one: '12' turns into
    // 12, while 'abc' leaves n empty and is returned as it was.
    if (from_text) n = parse_number(v.as_text(), false);
    if (!n) return v;
    if (a == Affinity::Real) return Value::real(n->integer ? static_cast<double>(n->i) : n->d);
    // Under Integer and Numeric affinity a whole real is stored as an integer, 5.0 as 5. The
    // bounds lie just inside the int64 range, so the cast is defined; infinities fail them and
    // stay real.
    if (!n->integer && n->d == std::floor(n->d) && n->d >= -9.2e18 && n->d <= 9.2e18)
        return Value::integer(static_cast<int64_t>(n->d));
    return n->value();
}

}  // namespace

// Appends to table without clearing it, so its column lists must be empty on entry: the local
// full_types is indexed by the same positions. Each column adds one entry to columns,
// declared_types, defaults and real_affinity, which keeps them parallel.
void sqlite_parse_columns(std::string_view create_sql, SqliteTable& table) {
    // The pieces below are spans into this vector, so it must stay alive and unchanged until the
    // end of the function.
    const std::vector<SqlToken> tokens = tokenize(create_sql);
    // A parenthesis inside a quoted table name is part of a Quoted token and cannot be mistaken
    // for the start of the list.
    auto open = std::find_if(tokens.begin(), tokens.end(), [](const SqlToken& t) { return is_punct(t, '('); });
    if (open == tokens.end()) return;
    // The column list runs to the matching parenthesis; what follows (WITHOUT ROWID, STRICT)
    // is no column.
    std::vector<Piece> pieces;
    int depth = 0;
    auto piece_start = open + 1;
    auto close = tokens.end();
    for (auto it = open + 1; it != tokens.end(); ++it) {
        if (is_punct(*it, '(')) {
            ++depth;
        } else if (is_punct(*it, ')')) {
            if (depth == 0) {
                close = it;
                break;
            }
            // Only commas at depth 0 split columns: in a DECIMAL(10,2), b INT the first comma is
            // at depth 1, so two pieces result.
            --depth;
        } else if (is_punct(*it, ',') && depth == 0) {
            pieces.emplace_back(&*piece_start, static_cast<size_t>(it - piece_start));
            piece_start = it + 1;
        }
    }
    // A list that never closes leaves the table untouched, since nothing has been added yet.
    if (close == tokens.end()) return;
    pieces.emplace_back(&*piece_start, static_cast<size_t>(close - piece_start));

    std::vector<std::string> full_types;
    std::vector<Piece> table_keys;
    for (Piece p : pieces) {
        if (p.empty()) continue;
        if (is_table_constraint(p)) {
            // Skipping PRIMARY and KEY leaves the key list with its opening parenthesis first. It
            // is resolved after this loop, once every column and its full type are known.
            if (auto pk = primary_key_at(p)) table_keys.push_back(p.subspan(*pk + 2));
            continue;
        }
        table.columns.push_back(p[0].text);
        std::string type;
        size_t i = 1;
        // Type words are joined by single blanks up to a constraint word, a parenthesis or another
        // kind of token: b UNSIGNED BIG INT NOT NULL gives "UNSIGNED BIG INT".
        for (; i < p.size() && !starts_constraint(p[i]) && !is_punct(p[i], '('); ++i) {
            if (p[i].kind != SqlToken::Kind::Word && p[i].kind != SqlToken::Kind::Quoted) break;
            if (!type.empty()) type += ' ';
            type += p[i].text;
        }
        const std::string upper = [&] {
            std::string u = type;
            for (char& c : u)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            return u;
        }();
        const size_t blank = upper.find(' ');
        // Only the first word is declared, UNSIGNED in that example, while affinity is worked out
        // from all of upper. For a column without a type the declared "TEXT" is for show: its
        // affinity comes from the empty string and is Blob.
        table.declared_types.push_back(upper.empty() ? "TEXT" : upper.substr(0, blank));

        // A type with arguments, INTEGER(8), is not exactly INTEGER.
        full_types.push_back(i < p.size() && is_punct(p[i], '(') ? upper + "(" : upper);

        // An INTEGER column with PRIMARY KEY stands for the rowid, except PRIMARY KEY DESC.
        if (auto pk = primary_key_at(p); pk && full_types.back() == "INTEGER") {
            // In id INTEGER PRIMARY KEY DESC the key is found at index 2, so DESC is looked for at
            // index 4.
            const bool desc = *pk + 2 < p.size() && is_word(p[*pk + 2], "DESC");
            if (!desc) table.rowid_alias = table.columns.size() - 1;
        }
        // [GENERATED ALWAYS] AS (expr) [STORED | VIRTUAL]: virtual unless STORED follows.
        Value dflt;
        int d = 0;
        // Starts where the type ended, so the arguments of VARCHAR(10) are walked through as depth
        // 1.
        for (size_t j = i; j < p.size(); ++j) {
            if (is_punct(p[j], '(')) ++d;
            else if (is_punct(p[j], ')')) d = std::max(0, d - 1);
            if (d == 0 && is_word(p[j], "DEFAULT")) {
                if (auto lit = literal_default(p, j + 1)) dflt = with_affinity(*lit, affinity_of(upper));
                continue;
            }
            if (d != 0 || !is_word(p[j], "AS")) continue;
            size_t k = j + 1;
            // Leaves k on the parenthesis that closes the expression. For AS (a+(b)) STORED, e
            // goes 1, 2, 1, 0 and stops at the last one, with STORED next.
            for (int e = 0; k < p.size(); ++k) {
                if (is_punct(p[k], '(')) ++e;
                else if (is_punct(p[k], ')') && --e <= 0) break;
            }
            if (!(k + 1 < p.size() && is_word(p[k + 1], "STORED"))) table.has_virtual_columns = true;
            break;
        }
        table.defaults.push_back(std::move(dflt));
        table.real_affinity.push_back(affinity_of(upper) == Affinity::Real);
    }
    // PRIMARY KEY (x) at table level: x is the alias when it is the only key column and typed
    // exactly INTEGER.
    for (Piece keys : table_keys) {
        if (keys.empty() || !is_punct(keys[0], '(')) continue;
        std::vector<std::string> named;
        int d = 0;
        bool expect_name = true;
        for (size_t i = 1; i < keys.size(); ++i) {
            // The decrement runs only on a closing parenthesis; the one met at depth 0 ends the
            // key list.
            if (is_punct(keys[i], '(')) ++d;
            else if (is_punct(keys[i], ')') && d-- == 0) break;
            else if (d == 0 && is_punct(keys[i], ',')) expect_name = true;
            else if (d == 0 && expect_name) {
                // Only the first token after the parenthesis or a comma is a name. COLLATE or DESC
                // after it is stepped over, so unlike in a column definition DESC does not prevent
                // the alias here.
                named.push_back(keys[i].text);
                expect_name = false;
            }
        }
        if (named.size() != 1) continue;
        for (size_t c = 0; c < table.columns.size(); ++c)
            if (platform::ascii_equals_ignore_case(table.columns[c], named[0]) && full_types[c] == "INTEGER")
                table.rowid_alias = c;
    }
}

}  // namespace pelmora
