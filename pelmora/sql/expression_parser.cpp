// Expression grammar: expressions are checked and written back as canonical text.
#include <cctype>
#include <cmath>

#include "pelmora/sql/lexer.h"
#include "pelmora/sql/parser_internal.h"

namespace pelmora {

using namespace detail;

namespace {

std::string literal_text(const Token& tok) {
    // value_to_sql_literal escapes strings so the text lexes back to the same value and
    // keeps a fractional digit on finite floats.
    return value_to_sql_literal(tok);
}

// Null means the token is no binary operator, which ends the loop in parse_expression. Comparisons
// and AND/OR are absent on purpose of that loop: they end an expression and are left to
// parse_condition.
const char* op_text(Tok k) {
    switch (k) {
        case Tok::Asterisk: return "*";
        case Tok::Plus: return "+";
        case Tok::Dash: return "-";
        case Tok::Slash: return "/";
        case Tok::Percent: return "%";
        case Tok::Concat: return "||";
        default: return nullptr;
    }
}

// Expects the function name at pos and "(" right after it, which parse_primary has checked.
// Without OVER the result is a plain aggregate; with OVER the window text is added and stricter
// rules apply to the argument.
DbResult<std::string> parse_aggregate(Tokens t, size_t& pos) {
    std::string name = tok_sql(t[pos].kind());
    bool is_count = t[pos].is(Tok::Count);
    pos += 2;  // name and "("
    std::string arg;
    if (is_count && at(t, pos, Tok::Distinct)) {
        ++pos;
        PELMORA_TRY(n, parse_dotted_name(t, pos));
        arg = "DISTINCT " + n;
    } else if (at(t, pos, Tok::Asterisk)) {
        ++pos;
        arg = "*";
    } else if (at(t, pos, Tok::IntLit)) {
        // The number is written back from its value, so the comparison with "1" further down does
        // not depend on how it was spelled.
        arg = std::to_string(t[pos++].int_value());
    } else {
        PELMORA_TRY(n, parse_dotted_name(t, pos));
        arg = n;
    }
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
    std::string text = name + "(" + arg + ")";
    if (at(t, pos, Tok::Over)) {
        // Over a window an aggregate reads one column of the rows (COUNT also counts them
        // all) and covers its whole partition.
        if (arg.starts_with("DISTINCT ")) return fail(name + "(DISTINCT ...) is not supported over a window");
        const bool counts_rows = is_count && (arg == "*" || arg == "1");
        // The first character tells a column name from "*" or a number, so SUM(*) and COUNT(2) are
        // refused over a window while COUNT(*) and COUNT(1) pass. The cast is needed because
        // std::isalpha is undefined for negative char values.
        if (!counts_rows && !(arg[0] == '_' || std::isalpha(static_cast<unsigned char>(arg[0]))))
            return fail("Window function " + name + " takes a column name, got " + arg);
        PELMORA_TRY(w, parse_window_spec(t, pos));
        // This reads the text made by parse_window_spec, where ORDER BY comes last and keys are
        // joined by commas. Searching from ORDER BY onward ignores the partition commas:
        // "PARTITION BY a, b ORDER BY c ASC" passes, "ORDER BY c ASC, d ASC" fails. A change to
        // that text format must be matched here.
        const size_t order = w.find("ORDER BY ");
        if (order != std::string::npos && w.find(',', order) != std::string::npos)
            return fail("Window function " + name + " takes one ORDER BY column: it covers its whole partition");
        text += " " + w;
    }
    return text;
}

// Unlike an aggregate, these functions must have an OVER clause, as parse_window_spec is called
// without a test. ROW_NUMBER, RANK and DENSE_RANK match neither branch, so inner stays empty and
// ")" must follow at once.
DbResult<std::string> parse_window_function(Tokens t, size_t& pos) {
    Tok k = t[pos].kind();
    std::string name = tok_sql(k);
    pos += 2;
    std::string inner;
    if (k == Tok::Ntile) {
        PELMORA_TRY(n, next_token(t, pos));
        if (!n->is(Tok::IntLit)) return fail("Expected integer in NTILE, got " + dbg(*n));
        inner = std::to_string(n->int_value());
    } else if (k == Tok::Lag || k == Tok::Lead) {
        PELMORA_TRY(col, parse_dotted_name(t, pos));
        // The default offset is written out, so LAG(x) and LAG(x, 1) both become "LAG(x, 1)".
        int64_t off = 1;
        if (at(t, pos, Tok::Comma)) {
            ++pos;
            PELMORA_TRY(n, next_token(t, pos));
            // The lexer joins "-1" into one literal; a negative offset is refused like "- 1".
            if (!n->is(Tok::IntLit) || n->int_value() < 0)
                return fail("Expected integer offset in " + name + ", got " + dbg(*n));
            off = n->int_value();
        }
        inner = col + ", " + std::to_string(off);
        // A third argument is the value where no row lies at the offset.
        if (at(t, pos, Tok::Comma)) {
            ++pos;
            PELMORA_TRY(d, parse_expression(t, pos));
            inner += ", " + d;
        }
    }
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
    PELMORA_TRY(w, parse_window_spec(t, pos));
    return name + "(" + inner + ") " + w;
}

// Many type names fold into five, so CAST(x AS varchar(20)) is written back as "CAST(x AS TEXT)".
// A name that is not listed is an error instead of being passed on.
DbResult<std::string> parse_cast(Tokens t, size_t& pos) {
    ++pos;
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::OpenParen)));
    PELMORA_TRY(e, parse_expression(t, pos));
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::As)));
    PELMORA_TRY(ty, next_token(t, pos));
    std::string type;
    switch (ty->kind()) {
        case Tok::Integer: type = "INTEGER"; break;
        case Tok::Real: type = "REAL"; break;
        case Tok::Text: type = "TEXT"; break;
        case Tok::Blob: type = "BLOB"; break;
        case Tok::Timestamp: type = "TEXT"; break;
        // Type names that are not keyword tokens arrive as identifiers and are compared in upper
        // case, so their spelling in the query does not matter.
        case Tok::Ident: {
            std::string u = ascii_upper(ty->text());
            if (u == "INT" || u == "INTEGER" || u == "BIGINT" || u == "SMALLINT") type = "INTEGER";
            else if (u == "REAL" || u == "FLOAT" || u == "DOUBLE" || u == "NUMERIC") type = "REAL";
            else if (u == "TEXT" || u == "VARCHAR" || u == "STRING" || u == "CHAR") type = "TEXT";
            else if (u == "BLOB") type = "BLOB";
            else if (u == "BOOL" || u == "BOOLEAN") type = "BOOLEAN";
            else return fail("Unsupported CAST target type '" + ty->text() + "'");
            break;
        }
        default: return fail("Expected type name in CAST(... AS <type>), got " + dbg(*ty));
    }
    // A length or precision such as (20) or (10, 2) is read over and does not reach the canonical
    // text.
    if (at(t, pos, Tok::OpenParen)) PELMORA_CHECK(skip_parenthesized(t, pos));
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
    return "CAST(" + e + " AS " + type + ")";
}

// Wrapping the text in a string token gives it the same escaping as any string literal, so a quote
// inside it cannot end the literal early.
std::string quote_sql(const std::string& s) { return value_to_sql_literal(Token::string_lit(s)); }

DbResult<std::string> parse_json_extract(Tokens t, size_t& pos) {
    ++pos;
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::OpenParen)));
    PELMORA_TRY(col, parse_dotted_name(t, pos));
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::Comma)));
    PELMORA_TRY(p, next_token(t, pos));
    // The path must be a literal; a column or an expression in its place is refused.
    if (!p->is(Tok::StringLit)) return fail("Expected string path in JSON_EXTRACT, got " + dbg(*p));
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
    return "JSON_EXTRACT(" + col + ", " + quote_sql(p->text()) + ")";
}

// The first argument must be a name. The second may be a bracketed list of numbers, a string
// literal or another name, and only the bracketed form has its numbers checked here.
DbResult<std::string> parse_vector_function(Tokens t, size_t& pos) {
    std::string name = ascii_upper(t[pos].text());
    ++pos;
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::OpenParen)));
    PELMORA_TRY(first, parse_dotted_name(t, pos));
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::Comma)));
    std::string second;
    if (at(t, pos, Tok::OpenBracket)) {
        ++pos;
        std::string elems;
        while (true) {
            // A minus sign can be a token of its own, as in "- 2", so it is held here and applied
            // to the number that follows.
            double sign = 1.0;
            if (at(t, pos, Tok::Dash)) {
                ++pos;
                sign = -1.0;
            }
            PELMORA_TRY(n, next_token(t, pos));
            std::string e;
            // Integers are turned into floats, so [1, - 2.5] becomes "[1.0,-2.5]".
            if (n->is(Tok::IntLit)) {
                format_plain_shortest(static_cast<double>(n->int_value()) * sign, e);
                e += ".0";
            } else if (n->is(Tok::FloatLit)) {
                double d = n->float_value() * sign;
                format_plain_shortest(d, e);
                // Keep a fractional digit so the element lexes back as the same float.
                if (std::isfinite(d) && e.find('.') == std::string::npos) e += ".0";
            } else {
                // An empty list and a trailing comma both end here, because "]" is then read where
                // a number must stand.
                return fail("Expected float in vector literal, got " + dbg(*n));
            }
            if (!elems.empty()) elems += ',';
            elems += e;
            if (at(t, pos, Tok::Comma)) {
                ++pos;
                continue;
            }
            break;
        }
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseBracket)));
        second = "[" + elems + "]";
    } else if (pos < t.size() && t[pos].is(Tok::StringLit)) {
        second = quote_sql(t[pos++].text());
    } else {
        PELMORA_TRY(n, parse_dotted_name(t, pos));
        second = n;
    }
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
    return name + "(" + first + ", " + second + ")";
}

// The evaluator reads a CASE WHEN or IIF condition again from its text and takes no
// subquery there; refused here, a condition a WHERE would otherwise read as false.
DbResult<void> check_branch_condition(Tokens cond) {
    // The scan ignores nesting, so a SELECT inside IN (...) or EXISTS (...) is found as well as
    // one at the top.
    for (const Token& tok : cond)
        if (tok.is(Tok::Select)) return fail("Subqueries are not supported in CASE WHEN or IIF conditions");
    return {};
}

// Tells a condition from a plain value by looking for a comparison or logical token at any depth.
// The a > 1 in IIF(a > 1, b, c) counts as a condition, while the bare flag in IIF(flag, b, c) is
// parsed as an expression.
bool reads_as_condition(Tokens span) {
    for (const Token& tok : span) {
        switch (tok.kind()) {
            case Tok::Equals: case Tok::NotEquals: case Tok::LessThan: case Tok::GreaterThan: case Tok::LessOrEqual:
            case Tok::GreaterOrEqual: case Tok::Like: case Tok::Is: case Tok::In: case Tok::Between: case Tok::Not:
            case Tok::Exists: case Tok::Match: case Tok::And: case Tok::Or:
                return true;
            default: break;
        }
    }
    return false;
}

// The three arguments of IIF, each whole: a condition (or one value taken for its truth)
// and two expressions.
DbResult<void> check_iif_arguments(Tokens t, const std::vector<std::pair<size_t, size_t>>& spans) {
    for (size_t a = 0; a < spans.size(); ++a) {
        // Each pair is a half-open range in t. Cutting it out as a span of its own keeps the
        // parser from reading past the comma, and p counts from the start of that span.
        Tokens span = t.subspan(spans[a].first, spans[a].second - spans[a].first);
        size_t p = 0;
        if (a == 0 && reads_as_condition(span)) {
            PELMORA_CHECK(parse_condition(span, p));
            PELMORA_CHECK(check_branch_condition(span));
        } else {
            // An empty argument, as in IIF(a, , b), fails here because parse_primary finds no
            // token.
            PELMORA_CHECK(parse_expression(span, p));
        }
        // Leftover tokens mean the argument was not one whole expression. With b = 1 as the second
        // argument, parse_expression stops after b and "=" is reported.
        if (p < span.size()) return fail("Unexpected token in IIF argument: " + dbg(span[p]));
    }
    return {};
}

// The arguments are first cut apart at top-level commas and then checked, since the first one may
// be a condition that parse_expression cannot read. The result is built from the tokens of each
// argument; what the checks parse is dropped.
DbResult<std::string> parse_iif(Tokens t, size_t& pos) {
    pos += 2;
    std::vector<std::string> args;
    std::vector<std::pair<size_t, size_t>> spans;
    // Commas inside CASE, parentheses or brackets belong to the argument. In IIF(a > 1, f(b, c),
    // 0) the comma between b and c is met with paren_d at 1 and skipped, which leaves three
    // arguments.
    int case_d = 0, paren_d = 0, bracket_d = 0;
    size_t start = pos;
    for (size_t i = pos; i < t.size(); ++i) {
        Tok k = t[i].kind();
        if (k == Tok::Case) ++case_d;
        else if (k == Tok::End) case_d = case_d > 0 ? case_d - 1 : 0;
        else if (k == Tok::OpenParen) ++paren_d;
        else if (k == Tok::OpenBracket) ++bracket_d;
        else if (k == Tok::CloseBracket) bracket_d = bracket_d > 0 ? bracket_d - 1 : 0;
        else if (k == Tok::Comma && case_d == 0 && paren_d == 0 && bracket_d == 0) {
            args.push_back(tokens_to_text(t.subspan(start, i - start)));
            spans.emplace_back(start, i);
            start = i + 1;
        } else if (k == Tok::CloseParen) {
            // With no parenthesis open inside the arguments, this one closes IIF itself. The last
            // argument has no comma after it, so it is stored here.
            if (paren_d == 0 && bracket_d == 0) {
                args.push_back(tokens_to_text(t.subspan(start, i - start)));
                spans.emplace_back(start, i);
                pos = i + 1;
                // The count comes first, because the return below indexes three arguments. IIF()
                // yields one empty argument and fails on this line.
                if (args.size() != 3) return fail("IIF(cond, true_val, false_val) requires exactly 3 arguments");
                PELMORA_CHECK(check_iif_arguments(t, spans));
                return "IIF(" + args[0] + ", " + args[1] + ", " + args[2] + ")";
            }
            --paren_d;
        }
    }
    return fail("Unclosed '(' in IIF(...)");
}

DbResult<std::string> parse_call(Tokens t, size_t& pos) {
    // REPLACE is a keyword token, so its name is supplied here; other functions keep the spelling
    // used in the query.
    std::string name = t[pos].is(Tok::Replace) ? std::string("REPLACE") : t[pos].text();
    pos += 2;
    std::vector<std::string> args;
    // Testing for ")" first allows a call without arguments; after a comma, another argument is
    // required.
    if (!at(t, pos, Tok::CloseParen)) {
        while (true) {
            if (at(t, pos, Tok::Asterisk)) {
                ++pos;
                args.push_back("*");
            } else {
                PELMORA_TRY(a, parse_expression(t, pos));
                args.push_back(std::move(a));
            }
            if (at(t, pos, Tok::Comma)) {
                ++pos;
                continue;
            }
            break;
        }
    }
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
    std::string text = name + "(";
    for (size_t i = 0; i < args.size(); ++i) text += (i ? ", " : "") + args[i];
    text += ")";
    // The window functions are the aggregates and the ranking and offset calls, parsed on
    // their own; any other call over a window would answer NULL.
    if (at(t, pos, Tok::Over)) return fail(ascii_upper(name) + "() is not supported as a window function");
    return text;
}

}  // namespace

// Reads operands joined by binary operators and keeps them in written order. No tree is built and
// no parentheses are added, so precedence is not decided here: a + b * c comes back as "a + b *
// c".
DbResult<std::string> parse_expression(Tokens t, size_t& pos) {
    PELMORA_TRY(text, parse_primary(t, pos));
    while (pos < t.size()) {
        const char* op = op_text(t[pos].kind());
        // Any other token ends the expression without an error and stays at pos, so the caller
        // decides whether a comma, AS or a comparison may follow.
        if (!op) break;
        ++pos;
        PELMORA_TRY(rhs, parse_primary(t, pos));
        text = text + " " + op + " " + rhs;
    }
    return text;
}

DbResult<std::string> parse_primary(Tokens t, size_t& pos) {
    // Parentheses, function arguments and CASE parts come back through this method, so this line
    // runs again for each level of nesting.
    PELMORA_DEPTH();
    if (pos >= t.size()) return fail("Unexpected end of tokens in column list");
    const Token& tok = t[pos];
    // One token of lookahead separates a function from a name: count followed by "(" is an
    // aggregate, while count alone goes on to parse_dotted_name.
    bool call = at(t, pos + 1, Tok::OpenParen);
    if (tok.is(Tok::OpenParen)) {
        if (at(t, pos + 1, Tok::Select)) {
            // The subquery is parsed only to check it and to find its end. Its text comes from the
            // tokens between start and end, so end must be taken before the ")" is consumed.
            size_t start = ++pos;
            PELMORA_CHECK(parse_compound_select(t, pos));
            size_t end = pos;
            PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
            return "(" + tokens_to_text(t.subspan(start, end - start)) + ")";
        }
        ++pos;
        PELMORA_TRY(inner, parse_expression(t, pos));
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
        // The parentheses are written back, since they alone carry the grouping in a flat text.
        return "(" + inner + ")";
    }
    switch (tok.kind()) {
        case Tok::Null: ++pos; return std::string("NULL");
        case Tok::IntLit:
        case Tok::FloatLit:
        case Tok::StringLit: ++pos; return literal_text(tok);
        case Tok::Dash: {
            ++pos;
            PELMORA_TRY(n, next_token(t, pos));
            // A separate minus sign is accepted only before a number: "- 5" becomes "-5", and "-
            // x" is an error.
            if (!n->is(Tok::IntLit) && !n->is(Tok::FloatLit)) return fail("Expected number after '-', got " + dbg(*n));
            return "-" + literal_text(*n);
        }
        case Tok::Count: case Tok::Sum: case Tok::Avg: case Tok::Min: case Tok::Max:
            if (call) return parse_aggregate(t, pos);
            break;
        case Tok::RowNumber: case Tok::Rank: case Tok::DenseRank: case Tok::Ntile: case Tok::Lag: case Tok::Lead:
            if (call) return parse_window_function(t, pos);
            break;
        case Tok::Cast: return parse_cast(t, pos);
        case Tok::Case: return parse_case(t, pos);
        case Tok::Replace:
            if (call) return parse_call(t, pos);
            break;
        case Tok::Ident: {
            const std::string& w = tok.text();
            // This name and the vector names below are taken as calls even without "(", so they
            // fail in their own parser instead of being read as columns.
            if (ascii_ieq(w, "json_extract")) return parse_json_extract(t, pos);
            if (ascii_ieq(w, "vector_cosine") || ascii_ieq(w, "vector_l2") || ascii_ieq(w, "vector_distance"))
                return parse_vector_function(t, pos);
            // IIF must be tested before the general call, because parse_call reads each argument
            // with parse_expression and would stop at a comparison in the first one.
            if (call && ascii_ieq(w, "iif")) return parse_iif(t, pos);
            if (call) return parse_call(t, pos);
            // The three current_* words are rewritten as calls on 'now', so the canonical text
            // holds only the function form.
            if (ascii_ieq(w, "current_date")) return ++pos, std::string("DATE('now')");
            if (ascii_ieq(w, "current_time")) return ++pos, std::string("TIME('now')");
            if (ascii_ieq(w, "current_timestamp")) return ++pos, std::string("DATETIME('now')");
            break;
        }
        default: break;
    }
    return parse_dotted_name(t, pos);
}

DbResult<std::string> parse_case(Tokens t, size_t& pos) {
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::Case)));
    // WHEN directly after CASE marks the searched form, whose branches hold conditions. Otherwise
    // an operand follows, and each WHEN holds an expression.
    bool searched = at(t, pos, Tok::When);
    std::string text = "CASE";
    if (!searched) {
        PELMORA_TRY(operand, parse_expression(t, pos));
        text += " " + operand;
    }
    int branches = 0;
    while (at(t, pos, Tok::When)) {
        ++pos;
        // The branch is cut at its own THEN before it is parsed. For CASE WHEN a = 1 THEN 2 END,
        // counting from CASE as 0, cond_start is 2 and then_at is 5, so cond has three tokens. The
        // value t.size() stands for no THEN found.
        size_t cond_start = pos, then_at = t.size();
        int case_d = 0, paren_d = 0;
        for (size_t i = pos; i < t.size(); ++i) {
            Tok k = t[i].kind();
            // A nested CASE has its own THEN, so one counts only when each inner CASE and
            // parenthesis has been closed.
            if (k == Tok::Case) ++case_d;
            else if (k == Tok::End) case_d = case_d > 0 ? case_d - 1 : 0;
            else if (k == Tok::OpenParen) ++paren_d;
            else if (k == Tok::CloseParen) paren_d = paren_d > 0 ? paren_d - 1 : 0;
            else if (k == Tok::Then && case_d == 0 && paren_d == 0) {
                then_at = i;
                break;
            }
        }
        if (then_at == t.size()) return fail("Expected THEN in CASE WHEN expression");
        if (then_at == cond_start) return fail("Empty condition after WHEN in CASE");
        Tokens cond = t.subspan(cond_start, then_at - cond_start);
        size_t cpos = 0;
        if (searched) {
            PELMORA_CHECK(parse_condition(cond, cpos));
            PELMORA_CHECK(check_branch_condition(cond));
        } else {
            PELMORA_CHECK(parse_expression(cond, cpos));
        }
        // The parser may stop early without an error, so the whole span must be used up; otherwise
        // the extra tokens would be copied into the text below unchecked.
        if (cpos < cond.size()) return fail("Unexpected token in CASE WHEN clause: " + dbg(cond[cpos]));
        pos = then_at + 1;
        PELMORA_TRY(result, parse_expression(t, pos));
        // The condition is rendered from its tokens, as the parse above served only as a check,
        // while the result uses the text parse_expression returned.
        text += " WHEN " + render_tokens_canonical(cond) + " THEN " + result;
        ++branches;
    }
    if (branches == 0) return fail("CASE expression requires at least one WHEN ... THEN branch");
    if (at(t, pos, Tok::Else)) {
        ++pos;
        PELMORA_TRY(e, parse_expression(t, pos));
        text += " ELSE " + e;
    }
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::End)));
    return text + " END";
}

DbResult<std::string> parse_select_item(Tokens t, size_t& pos) {
    PELMORA_TRY(e, parse_expression(t, pos));
    // An alias needs AS. A name that follows without it is left unread for the caller.
    if (at(t, pos, Tok::As)) {
        ++pos;
        PELMORA_TRY(alias, expect_identifier(t, pos));
        return e + " AS " + alias;
    }
    return e;
}

DbResult<std::optional<TextList>> parse_returning(Tokens t, size_t& pos) {
    // Without RETURNING this succeeds with an unset list and leaves pos alone, so the statement
    // parsers can call it unconditionally.
    if (!at(t, pos, Tok::Returning)) return std::optional<TextList>();
    ++pos;
    if (at(t, pos, Tok::Asterisk)) {
        ++pos;
        return std::optional<TextList>(TextList{"*"});
    }
    TextList items;
    while (pos < t.size()) {
        PELMORA_TRY(item, parse_select_item(t, pos));
        items.push_back(std::move(item));
        if (!at(t, pos, Tok::Comma)) break;
        ++pos;
        // A list cut off after its comma is an incomplete statement.
        if (pos >= t.size()) return fail("Unexpected end of tokens in column list");
    }
    // Reached when the input ends right after RETURNING, since the loop then does not run.
    if (items.empty()) return fail("RETURNING clause requires at least one column or *");
    return std::optional<TextList>(std::move(items));
}

// Both clauses are optional, but PARTITION BY must come before ORDER BY. OVER (PARTITION BY a
// ORDER BY b) becomes "OVER (PARTITION BY a ORDER BY b ASC)", and an empty OVER () stays as it is.
DbResult<std::string> parse_window_spec(Tokens t, size_t& pos) {
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::Over)));
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::OpenParen)));
    std::vector<std::string> parts;
    if (at(t, pos, Tok::Partition)) {
        ++pos;
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::By)));
        std::string names;
        while (pos < t.size()) {
            PELMORA_TRY(n, parse_qualified_name(t, pos));
            if (!names.empty()) names += ", ";
            names += n;
            if (!at(t, pos, Tok::Comma)) break;
            ++pos;
        }
        parts.push_back("PARTITION BY " + names);
    }
    if (at(t, pos, Tok::Order)) {
        ++pos;
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::By)));
        std::string keys;
        while (true) {
            PELMORA_TRY(n, parse_qualified_name(t, pos));
            // The direction is spelled out even when the query omits it, so equal orderings give
            // equal text.
            std::string dir = "ASC";
            if (at(t, pos, Tok::Desc)) {
                ++pos;
                dir = "DESC";
            } else if (at(t, pos, Tok::Asc)) {
                ++pos;
            }
            if (!keys.empty()) keys += ", ";
            keys += n + " " + dir;
            if (!at(t, pos, Tok::Comma)) break;
            ++pos;
        }
        parts.push_back("ORDER BY " + keys);
    }
    // Aggregates cover their whole partition and the ranking calls follow its order: a frame
    // would be taken and have no effect.
    if (at(t, pos, Tok::Rows) || is_ident_word(t, pos, "RANGE") || is_ident_word(t, pos, "GROUPS"))
        return fail("Window frames (ROWS, RANGE, GROUPS) are not supported");
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
    std::string text = "OVER (";
    for (size_t i = 0; i < parts.size(); ++i) text += (i ? " " : "") + parts[i];
    return text + ")";
}

// Builds a left-leaning tree: A UNION B EXCEPT C becomes (A UNION B) EXCEPT C, as the operators
// share one level. A query without a set operator comes back just as parse_select gave it.
DbResult<Statement> parse_compound_select(Tokens t, size_t& pos) {
    PELMORA_TRY(current, parse_select(t, pos));
    size_t ops = 0;
    // The set operators are not keyword tokens but identifiers, so another kind of token, such as
    // ")" after a subquery, ends the chain.
    while (pos < t.size() && t[pos].is(Tok::Ident)) {
        CompoundOp op;
        if (is_ident_word(t, pos, "union")) {
            ++pos;
            if (is_ident_word(t, pos, "all")) {
                ++pos;
                op = CompoundOp::UnionAll;
            } else {
                op = CompoundOp::Union;
            }
        } else if (is_ident_word(t, pos, "intersect")) {
            ++pos;
            op = CompoundOp::Intersect;
        } else if (is_ident_word(t, pos, "except")) {
            ++pos;
            op = CompoundOp::Except;
        } else {
            break;
        }
        if (!at(t, pos, Tok::Select)) return fail(std::string("Expected SELECT after ") + enum_name(op));
        // The tree nests one level per operator; keep it shallow enough to walk recursively.
        if (++ops > kMaxChainTerms) return fail("Too many set operations in one query");
        PELMORA_TRY(right, parse_select(t, pos));
        stmt::Compound c;
        // A trailing ORDER BY or LIMIT was read as part of the right-hand SELECT, but it applies
        // to the combined rows. In SELECT a FROM t UNION SELECT a FROM u ORDER BY a LIMIT 5, both
        // clauses move up to the compound node.
        if (right.is<stmt::Select>()) {
            auto& s = right.as<stmt::Select>();
            c.order_by = std::move(s.order_by);
            // A moved-from vector has no specified content, so it is cleared to make sure the
            // right side keeps no ordering.
            s.order_by.clear();
            c.limit = s.limit;
            c.offset = s.offset;
            s.limit.reset();
            s.offset.reset();
        }
        // The tree built so far becomes the left child; current is then empty of use until the new
        // node is assigned to it below.
        c.left = Box<Statement>(std::move(current));
        c.op = op;
        c.right = Box<Statement>(std::move(right));
        current = Statement(std::move(c));
    }
    return current;
}

}  // namespace pelmora
