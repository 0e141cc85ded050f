// Token readers, literals, defaults, parenthesised spans, table functions and binding.
#include <cmath>

#include "pelmora/sql/lexer.h"
#include "pelmora/sql/parser_internal.h"

namespace pelmora {

using namespace detail;

namespace detail {

namespace {
// Each thread counts its own nesting, so parallel parses do not disturb one another. The count is
// back at its starting value once the outermost guard of a parse goes out of scope.
thread_local int g_depth = 0;
}

// The level is counted before anyone asks ok(), and the destructor takes it back even when ok()
// was false. An early error return therefore leaves the count balanced for the next parse on this
// thread.
DepthGuard::DepthGuard() { ++g_depth; }
DepthGuard::~DepthGuard() { --g_depth; }
// The count already includes this guard, so the limit is inclusive: the 200th nested guard passes
// and the 201st fails. The text in error() spells the number out and has to be changed together
// with kMaxParseDepth.
bool DepthGuard::ok() const { return g_depth <= kMaxParseDepth; }
std::unexpected<DbError> DepthGuard::error() { return fail("Statement nesting is too deep (limit 200)"); }

}  // namespace detail

std::string i64_to_text(int64_t v) { return std::to_string(v); }

// Compares the whole token through its operator== and advances only on a match. The returned
// pointer refers into the caller's token storage, so it must not outlive that.
DbResult<const Token*> expect_token(Tokens t, size_t& pos, const Token& expected) {
    if (pos >= t.size()) return fail("Unexpected end of input, expected " + dbg(expected));
    if (!(t[pos] == expected)) return fail("Expected " + dbg(expected) + ", found " + dbg(t[pos]));
    return &t[pos++];
}

// Takes the position by value, so looking ahead consumes nothing; next_token does the same check
// and then advances.
DbResult<const Token*> peek_token(Tokens t, size_t pos) {
    if (pos >= t.size()) return end_of_input();
    return &t[pos];
}

DbResult<const Token*> next_token(Tokens t, size_t& pos) {
    if (pos >= t.size()) return end_of_input();
    return &t[pos++];
}

// The spelling returned is fixed lower case, since a keyword token is known here only by its kind:
// COUNT and Count both come back as "count". The results are string literals and stay valid for
// the whole run. A keyword added here also becomes acceptable to expect_identifier, and so to
// every dotted name.
const char* keyword_name(Tok k) {
    switch (k) {
        case Tok::Key: return "key";
        case Tok::Integer: return "integer";
        case Tok::Real: return "real";
        case Tok::Text: return "text";
        case Tok::Blob: return "blob";
        case Tok::Vector: return "vector";
        case Tok::Graph: return "graph";
        case Tok::Node: return "node";
        case Tok::Edge: return "edge";
        case Tok::Match: return "match";
        case Tok::Column: return "column";
        case Tok::View: return "view";
        case Tok::Order: return "order";
        case Tok::Count: return "count";
        case Tok::Sum: return "sum";
        case Tok::Avg: return "avg";
        case Tok::Min: return "min";
        case Tok::Max: return "max";
        case Tok::Plan: return "plan";
        case Tok::Vacuum: return "vacuum";
        case Tok::Like: return "like";
        case Tok::Timestamp: return "timestamp";
        case Tok::Analyze: return "analyze";
        case Tok::Over: return "over";
        case Tok::Partition: return "partition";
        case Tok::RowNumber: return "row_number";
        case Tok::Rank: return "rank";
        case Tok::DenseRank: return "dense_rank";
        case Tok::Ntile: return "ntile";
        case Tok::Lag: return "lag";
        case Tok::Lead: return "lead";
        case Tok::Rows: return "rows";
        case Tok::Unbounded: return "unbounded";
        case Tok::Preceding: return "preceding";
        case Tok::Following: return "following";
        case Tok::Current: return "current";
        case Tok::Row: return "row";
        case Tok::Algorithm: return "algorithm";
        default: return nullptr;
    }
}

// An Ident keeps its own text, while a keyword is accepted only if keyword_name knows it. The
// position moves past the token even when it is rejected, so the error can quote it.
DbResult<std::string> expect_identifier(Tokens t, size_t& pos) {
    if (pos >= t.size()) return end_of_input();
    const Token& tok = t[pos++];
    if (tok.is(Tok::Ident)) return tok.text();
    if (const char* n = keyword_name(tok.kind())) return std::string(n);
    return fail("Expected identifier or column name, got " + dbg(tok));
}

// Serves words that reach the parser as plain identifiers. The bounds test comes first, so a
// position at the end of the list simply gives false.
bool is_ident_word(Tokens t, size_t pos, std::string_view word) {
    return pos < t.size() && t[pos].is(Tok::Ident) && ascii_ieq(t[pos].text(), word);
}

// Each dot commits the reader to another name, so "a." is an error rather than the name "a". Parts
// are joined without spaces: the tokens main . t . key give "main.t.key", with the keyword part
// passing through keyword_name.
DbResult<std::string> parse_dotted_name(Tokens t, size_t& pos) {
    PELMORA_TRY(name, expect_identifier(t, pos));
    while (at(t, pos, Tok::Dot)) {
        ++pos;
        PELMORA_TRY(part, expect_identifier(t, pos));
        name += '.';
        name += part;
    }
    return name;
}

DbResult<std::string> parse_qualified_name(Tokens t, size_t& pos) { return parse_dotted_name(t, pos); }

// Reads a constant only; no operators or column names are evaluated here. TRUE and FALSE arrive as
// identifiers and become the integers 1 and 0, so any other identifier is an error.
DbResult<Value> parse_literal_value(Tokens t, size_t& pos) {
    if (pos >= t.size()) return end_of_input();
    const Token& tok = t[pos++];
    switch (tok.kind()) {
        case Tok::Null: return Value::null();
        case Tok::IntLit: return Value::integer(tok.int_value());
        case Tok::FloatLit: return Value::real(tok.float_value());
        case Tok::StringLit: return Value::text(tok.text());
        case Tok::BlobLit: return Value::blob(tok.bytes());
        case Tok::VectorLit: return Value::vector(tok.floats());
        case Tok::Ident:
            if (ascii_ieq(tok.text(), "true")) return Value::integer(1);
            if (ascii_ieq(tok.text(), "false")) return Value::integer(0);
            return fail("Unexpected value token " + dbg(tok));
        // An element is read before the closing bracket is looked for, so a vector needs at least
        // one element and "[]" fails on its "]".
        case Tok::OpenBracket: {
            std::vector<float> v;
            while (true) {
                // A vector cut off by the end of the statement is incomplete, not a value.
                if (pos >= t.size()) return fail("Unexpected end of input, expected " + dbg(Token(Tok::CloseBracket)));
                const Token& e = t[pos++];
                // Integers are narrowed to float, which is exact only up to 2^24 in magnitude:
                // 16777217 is stored as 16777216.
                if (e.is(Tok::IntLit)) v.push_back(static_cast<float>(e.int_value()));
                else if (e.is(Tok::FloatLit)) v.push_back(static_cast<float>(e.float_value()));
                else return fail("Expected float in vector, got " + dbg(e));
                // The comma is optional, and one just before the bracket is consumed too. "[1, 2]"
                // and "[1, 2, ]" therefore give the same vector.
                if (at(t, pos, Tok::Comma)) ++pos;
                if (at(t, pos, Tok::CloseBracket)) {
                    ++pos;
                    break;
                }
            }
            return Value::vector(std::move(v));
        }
        case Tok::Dash: {
            if (pos >= t.size()) return end_of_input();
            const Token& n = t[pos++];
            // Negation wraps (two's complement) so -(-9223372036854775808) cannot trap.
            if (n.is(Tok::IntLit)) return Value::integer(static_cast<int64_t>(0ull - static_cast<uint64_t>(n.int_value())));
            if (n.is(Tok::FloatLit)) return Value::real(-n.float_value());
            return fail("Expected numeric literal after '-', got " + dbg(n));
        }
        default: return fail("Unexpected value token " + dbg(tok));
    }
}

// Accepts a bare default or one wrapped in a single pair of parentheses, so 5 and (5) give the
// same result. The value is reduced to the kinds DefaultValue can hold, and the input position
// ends after the closing parenthesis if there was one.
DbResult<DefaultValue> parse_default_value(Tokens t, size_t& pos) {
    bool paren = at(t, pos, Tok::OpenParen);
    if (paren) ++pos;
    DefaultValue d;
    if (pos >= t.size()) return end_of_input();
    // Checked before the literal reader, which would reject both spellings. Only the kind is
    // recorded; no time is taken while parsing.
    if (t[pos].is(Tok::Timestamp) || is_ident_word(t, pos, "CURRENT_TIMESTAMP")) {
        ++pos;
        d.kind = DefaultValue::Kind::CurrentTimestamp;
    } else if (t[pos].is(Tok::Dash)) {
        // The sign is handled here and not left to parse_literal_value so that the error can name
        // DEFAULT. The results are the same: integers wrap on negation, so the smallest int64
        // stays itself.
        ++pos;
        if (pos >= t.size()) return end_of_input();
        const Token& n = t[pos++];
        if (n.is(Tok::IntLit)) {
            d.kind = DefaultValue::Kind::Integer;
            d.integer = static_cast<int64_t>(0ull - static_cast<uint64_t>(n.int_value()));
        } else if (n.is(Tok::FloatLit)) {
            d.kind = DefaultValue::Kind::RealBits;
            // Keeping the bit pattern of the double preserves the exact value, including the sign
            // of -0.0, without a detour through decimal text.
            d.real_bits = std::bit_cast<uint64_t>(-n.float_value());
        } else {
            return fail("Expected numeric literal after '-' in DEFAULT, got " + dbg(n));
        }
    } else {
        PELMORA_TRY(v, parse_literal_value(t, pos));
        switch (v.kind()) {
            case Value::Kind::Null: d.kind = DefaultValue::Kind::Null; break;
            case Value::Kind::Integer:
                d.kind = DefaultValue::Kind::Integer;
                d.integer = v.as_integer();
                break;
            case Value::Kind::Real:
                d.kind = DefaultValue::Kind::RealBits;
                d.real_bits = std::bit_cast<uint64_t>(v.as_real());
                break;
            case Value::Kind::Text:
                d.kind = DefaultValue::Kind::Text;
                d.text = v.as_text();
                break;
            case Value::Kind::Blob:
                d.kind = DefaultValue::Kind::Blob;
                d.blob = v.as_blob();
                break;
            // A vector default is stored as Text in bracket form, with the elements separated by
            // ", ". Anything that reads the default back sees a Text kind and not a vector.
            case Value::Kind::Vector: {
                d.kind = DefaultValue::Kind::Text;
                d.text = "[";
                for (size_t i = 0; i < v.as_vector().size(); ++i) {
                    if (i) d.text += ", ";
                    format_debug_number(v.as_vector()[i], d.text);
                }
                d.text += ']';
                break;
            }
        }
    }
    // The closing parenthesis is demanded only if an opening one was consumed; otherwise a ")"
    // here belongs to the caller, for instance the end of a column list.
    if (paren) PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
    return d;
}

// Returns a half-open range without either parenthesis. For the tokens ( a ( b ) ) starting at
// position 0, depth goes 1, 2, 1, 0, the result is {1, 5} and the position becomes 6. An empty
// pair gives an empty range, {1, 1}. Without a matching ")" the call fails.
DbResult<std::pair<size_t, size_t>> skip_parenthesized(Tokens t, size_t& pos) {
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::OpenParen)));
    size_t first = pos;
    int depth = 1;
    for (size_t i = pos; i < t.size(); ++i) {
        if (t[i].is(Tok::OpenParen)) ++depth;
        else if (t[i].is(Tok::CloseParen) && --depth == 0) {
            pos = i + 1;
            return std::pair{first, i};
        }
    }
    return fail("Unclosed '(' in constraint or expression");
}

DbResult<std::pair<size_t, size_t>> paren_token_range(Tokens t, size_t& pos) { return skip_parenthesized(t, pos); }

// Decides by name alone, ignoring case; nothing is opened or looked up.
bool is_external_scan_function(std::string_view name) {
    static const char* names[] = {"read_csv",   "read_tsv",   "read_json",  "read_jsonl", "read_ndjson", "read_parquet",
                                  "read_excel", "read_xlsx", "read_sqlite", "read_pdf",   "read_text",   "read_md"};
    for (const char* n : names)
        if (ascii_ieq(name, n)) return true;
    return false;
}

// Reads name(path) or name(path, argument). Any identifier is taken as the name, since the list in
// is_external_scan_function is not consulted here; a caller that needs a listed name has to test
// it first.
DbResult<Statement> parse_external_scan(Tokens t, size_t& pos) {
    if (pos >= t.size()) return end_of_input();
    const Token& f = t[pos++];
    if (!f.is(Tok::Ident)) return fail("Expected external scan function name, got " + dbg(f));
    stmt::ExternalScan s;
    // Lower-casing gives later code one spelling to compare with, whatever case the query used.
    s.func = ascii_lower(f.text());
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::OpenParen)));
    if (pos >= t.size()) return end_of_input();
    const Token& p = t[pos++];
    if (!p.is(Tok::StringLit)) return fail("Expected string file path or glob in " + s.func + "(...), got " + dbg(p));
    s.path = p.text();
    // The second argument may be quoted or a bare word, and both leave only their text: 'Sheet1'
    // and Sheet1 cannot be told apart afterwards. Without it, arg keeps its default.
    if (at(t, pos, Tok::Comma)) {
        ++pos;
        PELMORA_TRY(a, next_token(t, pos));
        if (!a->is(Tok::StringLit) && !a->is(Tok::Ident))
            return fail("Expected string table/option argument in " + s.func + "(...), got " + dbg(*a));
        s.arg = a->text();
    }
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
    return Statement(std::move(s));
}

// Scans characters instead of tokens, because the index must point into the text itself. In
// "CAST(a AS INTEGER) AS n" the first AS is at depth 1 and is passed over, so the result is {true,
// 18}. A doubled quote closes and reopens the quoted state at once, so it does not end a literal.
// Without a match the index is text.size().
std::pair<bool, size_t> find_top_level_as(std::string_view text) {
    bool sq = false, dq = false, found = false;
    int depth = 0;
    size_t idx = text.size();
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\'' && !dq) {
            sq = !sq;
            continue;
        }
        if (c == '"' && !sq) {
            dq = !dq;
            continue;
        }
        if (sq || dq) continue;
        if (c == '(') {
            ++depth;
            continue;
        }
        if (c == ')') {
            // A stray ")" leaves the depth at zero; a negative depth would hide every later match.
            if (depth > 0) --depth;
            continue;
        }
        // The length test keeps text[i + 3] in range. Only plain spaces count around the word,
        // which fits text rendered with one space between tokens.
        if (depth == 0 && i + 4 <= text.size() && c == ' ' && (text[i + 1] == 'a' || text[i + 1] == 'A') &&
            (text[i + 2] == 's' || text[i + 2] == 'S') && text[i + 3] == ' ') {
            // The scan goes on after a match, so a later one replaces it and the last one wins.
            found = true;
            idx = i;
        }
    }
    return {found, idx};
}

// Builds a new list and leaves the input unchanged. `count` is both the number of values used so
// far and the index of the next one, so markers and values pair up strictly from left to right.
DbResult<std::vector<Token>> bind_parameters(std::span<const Token> toks, std::span<const Value> values) {
    std::vector<Token> out;
    out.reserve(toks.size());
    size_t count = 0;
    for (size_t i = 0; i < toks.size(); ++i) {
        const Token& tok = toks[i];
        if (!tok.is(Tok::QuestionMark)) {
            out.push_back(tok.clone());
            continue;
        }
        // "?N" binds in order too, so its number must be its own position; binding
        // another parameter than the one the caller numbered would be silent.
        if (i + 1 < toks.size() && toks[i + 1].is(Tok::IntLit)) {
            // The extra increment swallows the number, which would otherwise be copied as a
            // literal after the bound value. The negative test must come before the cast to
            // unsigned. With no value used yet, ?1 matches count + 1 = 1, while ?2 is refused.
            const int64_t n = toks[++i].int_value();
            if (n < 0 || static_cast<uint64_t>(n) != count + 1)
                return fail("Numbered parameter ?" + std::to_string(n) + " does not match its position " +
                            std::to_string(count + 1));
        }
        if (count >= values.size())
            return fail("Parameter index out of bounds: expected at least " + std::to_string(count + 1) +
                        " parameters, provided " + std::to_string(values.size()));
        const Value& v = values[count++];
        switch (v.kind()) {
            case Value::Kind::Null: out.emplace_back(Tok::Null); break;
            case Value::Kind::Integer: out.push_back(Token::int_lit(v.as_integer())); break;
            case Value::Kind::Real: out.push_back(Token::float_lit(v.as_real())); break;
            case Value::Kind::Text: out.push_back(Token::string_lit(v.as_text())); break;
            case Value::Kind::Blob: out.push_back(Token::blob_lit(v.as_blob())); break;
            case Value::Kind::Vector: out.push_back(Token::vector_lit(v.as_vector())); break;
        }
    }
    // Surplus values are an error as well: two markers with three values report 2 expected and 3
    // provided.
    if (count < values.size())
        return fail("Too many parameters supplied: expected " + std::to_string(count) + " parameters, provided " +
                    std::to_string(values.size()));
    return out;
}

DbError trigger_body_end_error() { return syntax("Expected END closing trigger body in CREATE TRIGGER"); }
DbError scalar_subquery_operator_error() { return syntax("Unsupported operator between scalar subquery and column"); }

// The token list dies when this returns, so a Statement must own everything it holds and never
// keep a view of the tokens.
DbResult<Statement> parse_sql(std::string_view sql) {
    PELMORA_TRY(toks, tokenize_sql(sql));
    return parse_statement(toks);
}

}  // namespace pelmora
