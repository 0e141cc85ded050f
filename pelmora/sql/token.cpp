/*
 * Turns lexer tokens into text and compares them. Two parallel tables, indexed by the numeric
 * value of Tok, give a debug name and a SQL spelling for each kind. The debug path runs from
 * tokens_debug or Token::debug into fmt_debug, which appends to a string its caller owns.
 * value_to_sql_literal builds SQL text from the payload of a literal and falls back to the
 * spelling table for keywords and punctuation. These functions switch on the kind before they read
 * a payload, because an accessor is valid only for the alternative that the kind holds.
 */
#include "pelmora/sql/token.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "pelmora/sql/value.h"

namespace pelmora {

namespace {

// Entry n must name the enumerator with value n, so a kind inserted into Tok needs its entry at
// the same position here and in kSql; Algorithm is 105 and Ident 106, for example. The fixed array
// size rejects surplus entries at compile time, but a short list would compile and leave null
// pointers at its end.
constexpr const char* kNames[kTokenKindCount] = {
    "Create", "Table", "If", "Not", "Exists", "Primary", "Key", "Integer", "Real", "Text",
    "Blob", "Vector", "Insert", "Into", "Values", "Select", "From", "Where", "Limit", "Offset",
    "Near", "Top", "Graph", "Node", "Edge", "Match", "Null", "Update", "Set", "Delete",
    "Drop", "Alter", "Add", "Column", "View", "Begin", "Commit", "Rollback", "Transaction", "Savepoint",
    "Release", "Rename", "To", "Index", "On", "Join", "Inner", "Left", "Right", "Full",
    "Outer", "Distinct", "Order", "By", "Asc", "Desc", "Count", "Sum", "Avg", "Min",
    "Max", "Explain", "Plan", "Vacuum", "Like", "And", "Or", "Group", "Having", "In",
    "Is", "Between", "As", "Of", "Timestamp", "With", "Return", "Returning", "Replace", "Conflict",
    "Do", "Nothing", "Ignore", "Analyze", "Pragma", "Case", "When", "Then", "Else", "End",
    "Cast", "Over", "Partition", "RowNumber", "Rank", "DenseRank", "Ntile", "Lag", "Lead", "Rows",
    "Unbounded", "Preceding", "Following", "Current", "Row", "Algorithm", "Ident", "StringLit", "IntLit", "FloatLit",
    "BlobLit", "VectorLit", "OpenParen", "CloseParen", "OpenBracket", "CloseBracket", "Comma", "Semicolon", "Equals", "NotEquals",
    "GreaterThan", "LessThan", "GreaterOrEqual", "LessOrEqual", "QuestionMark", "Asterisk", "Dot", "Colon", "Dash", "Arrow",
    "Plus", "Slash", "Percent", "Concat",
};

// A spelling can differ from the debug name by more than case: RowNumber is ROW_NUMBER and
// DenseRank is DENSE_RANK.
constexpr const char* kSql[kTokenKindCount] = {
    "CREATE", "TABLE", "IF", "NOT", "EXISTS", "PRIMARY", "KEY", "INTEGER", "REAL", "TEXT",
    "BLOB", "VECTOR", "INSERT", "INTO", "VALUES", "SELECT", "FROM", "WHERE", "LIMIT", "OFFSET",
    "NEAR", "TOP", "GRAPH", "NODE", "EDGE", "MATCH", "NULL", "UPDATE", "SET", "DELETE",
    "DROP", "ALTER", "ADD", "COLUMN", "VIEW", "BEGIN", "COMMIT", "ROLLBACK", "TRANSACTION", "SAVEPOINT",
    "RELEASE", "RENAME", "TO", "INDEX", "ON", "JOIN", "INNER", "LEFT", "RIGHT", "FULL",
    "OUTER", "DISTINCT", "ORDER", "BY", "ASC", "DESC", "COUNT", "SUM", "AVG", "MIN",
    "MAX", "EXPLAIN", "PLAN", "VACUUM", "LIKE", "AND", "OR", "GROUP", "HAVING", "IN",
    "IS", "BETWEEN", "AS", "OF", "TIMESTAMP", "WITH", "RETURN", "RETURNING", "REPLACE", "CONFLICT",
    "DO", "NOTHING", "IGNORE", "ANALYZE", "PRAGMA", "CASE", "WHEN", "THEN", "ELSE", "END",
    "CAST", "OVER", "PARTITION", "ROW_NUMBER", "RANK", "DENSE_RANK", "NTILE", "LAG", "LEAD", "ROWS",
    "UNBOUNDED", "PRECEDING", "FOLLOWING", "CURRENT", "ROW", "ALGORITHM", "", "", "", "",
    "", "", "(", ")", "[", "]", ",", ";", "=", "!=",
    ">", "<", ">=", "<=", "?", "*", ".", ":", "-", "->",
    "+", "/", "%", "||",
};

// std::to_string widens each byte to int, so the bytes 1 and 255 come out as "[1, 255]" and not as
// characters. An empty list gives "[]".
void append_bytes_list(const std::vector<uint8_t>& b, std::string& out) {
    out += '[';
    for (size_t i = 0; i < b.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(b[i]);
    }
    out += ']';
}

}  // namespace

// Neither lookup checks its index, so t has to be one of the declared enumerators.
const char* tok_name(Tok t) { return kNames[static_cast<int>(t)]; }
const char* tok_sql(Tok t) { return kSql[static_cast<int>(t)]; }

void Token::fmt_debug(std::string& out) const {
    out += tok_name(kind_);
    // Each payload case opens a parenthesis and leaves the closing one to the line after the
    // switch. The default case returns early, so a keyword prints as its bare name.
    switch (kind_) {
        case Tok::Ident:
        case Tok::StringLit:
            out += '(';
            write_quoted_text(text(), out);
            break;
        case Tok::IntLit:
            out += '(';
            out += std::to_string(int_value());
            break;
        case Tok::FloatLit:
            out += '(';
            format_debug_number(float_value(), out);
            break;
        case Tok::BlobLit:
            out += '(';
            append_bytes_list(bytes(), out);
            break;
        case Tok::VectorLit:
            out += "([";
            for (size_t i = 0; i < floats().size(); ++i) {
                if (i) out += ", ";
                // Picks the float overload, so 0.1f prints as 0.1 and not with the longer digits
                // of the widened double.
                format_debug_number(floats()[i], out);
            }
            out += ']';
            break;
        default: return;
    }
    out += ')';
}

std::string Token::debug() const {
    std::string s;
    fmt_debug(s);
    return s;
}

bool Token::eq(const Token& o) const {
    // Has to come first: the accessors below use std::get, which throws if o holds another
    // alternative.
    if (kind_ != o.kind_) return false;
    switch (kind_) {
        case Tok::Ident:
        case Tok::StringLit: return text() == o.text();
        case Tok::IntLit: return int_value() == o.int_value();
        // A NaN literal is unequal even to its own copy, and 0.0 equals -0.0. The vector case
        // compares its components by the same rules.
        case Tok::FloatLit: return float_value() == o.float_value();
        case Tok::BlobLit: return bytes() == o.bytes();
        case Tok::VectorLit: {
            const auto &a = floats(), &b = o.floats();
            if (a.size() != b.size()) return false;
            for (size_t i = 0; i < a.size(); ++i)
                if (!(a[i] == b[i])) return false;
            return true;
        }
        default: return true;
    }
}

std::string value_to_sql_literal(const Token& t) {
    std::string out;
    switch (t.kind()) {
        // An identifier goes out exactly as stored, without quotes or escapes.
        case Tok::Ident: return t.text();
        case Tok::StringLit: {
            // Quotes doubled and backslashes escaped: the lexer reads \\ as one backslash and
            // \' as a quote, so the text lexes back to exactly this string.
            out += '\'';
            // Working byte by byte is enough for UTF-8, since no byte of a multi-byte character
            // can equal a quote or a backslash. The text a'b\c becomes 'a''b\\c'.
            for (char c : t.text()) {
                if (c == '\'') out += "''";
                else if (c == '\\') out += "\\\\";
                else out += c;
            }
            out += '\'';
            return out;
        }
        case Tok::IntLit: return std::to_string(t.int_value());
        case Tok::FloatLit: {
            double d = t.float_value();
            // Gives "2" for 2.0, which then becomes "2.0", while 0.5 already has its point.
            // Infinity and NaN must not get the suffix, hence the isfinite test.
            format_plain_shortest(d, out);
            // A finite float keeps a fractional digit so it lexes back as a float literal.
            if (std::isfinite(d) && out.find('.') == std::string::npos) out += ".0";
            return out;
        }
        case Tok::BlobLit: {
            static const char* hex = "0123456789ABCDEF";
            out += "X'";
            // The high half of the byte is written first, so 0x1F becomes "1F". An empty blob
            // gives X''.
            for (uint8_t b : t.bytes()) {
                out += hex[b >> 4];
                out += hex[b & 15];
            }
            out += '\'';
            return out;
        }
        case Tok::VectorLit: {
            out += '[';
            for (size_t i = 0; i < t.floats().size(); ++i) {
                if (i) out += ", ";
                float f = t.floats()[i];
                // Components get no ".0" suffix, unlike a float literal: 1 and 0.5 print as "[1,
                // 0.5]".
                if (std::isnan(f)) out += "NaN";
                else if (std::isinf(f)) out += f < 0 ? "-inf" : "inf";
                else {
                    // Large enough for any finite float in fixed notation: the largest has 39
                    // integer digits, and the smallest need around 50 characters.
                    char buf[128];
                    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
                    out.append(buf, r.ptr);
                }
            }
            out += ']';
            return out;
        }
        default: return tok_sql(t.kind());
    }
}

std::string tokens_debug(const std::vector<Token>& toks) {
    std::string s = "[";
    for (size_t i = 0; i < toks.size(); ++i) {
        if (i) s += ", ";
        toks[i].fmt_debug(s);
    }
    s += ']';
    return s;
}

}  // namespace pelmora
