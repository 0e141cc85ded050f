// Condition grammar: OR of AND-terms of comparisons, built into WhereExpr trees.
#include "pelmora/sql/parser_internal.h"

namespace pelmora {

using namespace detail;

namespace {

// TRUE and FALSE reach this parser as identifiers, so the text has to be compared, in any ASCII
// case. parse_comparison uses this to keep them on the literal path; otherwise "active = true"
// would be read as a comparison with a column named true.
bool is_true_false(const Token& tok) {
    return tok.is(Tok::Ident) && (ascii_ieq(tok.text(), "true") || ascii_ieq(tok.text(), "false"));
}

// The caller has already looked ahead at "(" and SELECT, so the parenthesis is skipped unchecked.
// SELECT itself is left in place for parse_compound_select.
DbResult<Statement> read_subquery(Tokens t, size_t& pos) {
    // Position on "(" with SELECT after it; leaves the position after ")".
    ++pos;
    PELMORA_TRY(q, parse_compound_select(t, pos));
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
    return q;
}

// Requires pos to stand on IS. op is set before NULL has been confirmed, so callers may use it
// only after this returns success.
DbResult<void> expect_is_null(Tokens t, size_t& pos, CompareOp& op) {
    ++pos;  // IS
    op = CompareOp::IsNull;
    if (at(t, pos, Tok::Not)) {
        ++pos;
        op = CompareOp::IsNotNull;
    }
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::Null)));
    return {};
}

}  // namespace

// With negated set, a leading NOT is folded into the operator itself, giving the complement: NOT
// with ">" yields LessOrEqual, NOT with LIKE yields NotLike. The operator token is consumed even
// when the result is an error.
DbResult<CompareOp> parse_compare_op(Tokens t, size_t& pos, bool negated) {
    if (pos >= t.size()) return end_of_input();
    const Token& tok = t[pos++];
    switch (tok.kind()) {
        case Tok::Equals: return negated ? CompareOp::NotEquals : CompareOp::Equals;
        case Tok::NotEquals: return negated ? CompareOp::Equals : CompareOp::NotEquals;
        case Tok::GreaterThan: return negated ? CompareOp::LessOrEqual : CompareOp::GreaterThan;
        case Tok::LessThan: return negated ? CompareOp::GreaterOrEqual : CompareOp::LessThan;
        case Tok::GreaterOrEqual: return negated ? CompareOp::LessThan : CompareOp::GreaterOrEqual;
        case Tok::LessOrEqual: return negated ? CompareOp::GreaterThan : CompareOp::LessOrEqual;
        case Tok::Like: return negated ? CompareOp::NotLike : CompareOp::Like;
        case Tok::Match:
            // Match has no complementary CompareOp here, so the negation can't be folded in as for
            // the other operators.
            if (negated) return fail("NOT MATCH is not supported");
            return CompareOp::Match;
        default: return fail("Expected comparison operator in WHERE, got " + dbg(tok));
    }
}

// Lowest precedence level: each operand is a whole AND chain, so "a OR b AND c" becomes either(a,
// both(b, c)). Chains lean left: "a OR b OR c" is either(either(a, b), c).
DbResult<WhereExpr> parse_condition(Tokens t, size_t& pos) {
    PELMORA_TRY(tree, parse_and_condition(t, pos));
    size_t terms = 1;
    while (at(t, pos, Tok::Or)) {
        ++pos;
        // The count starts at 1 for the operand already read, so exactly kMaxChainTerms terms pass
        // and the next one fails before it is parsed. Since each term adds a level to the
        // left-leaning tree, this also bounds its depth.
        if (++terms > kMaxChainTerms) return fail("Too many terms in one condition");
        PELMORA_TRY(rhs, parse_and_condition(t, pos));
        tree = WhereExpr::either(std::move(tree), std::move(rhs));
    }
    return tree;
}

DbResult<WhereExpr> parse_and_condition(Tokens t, size_t& pos) {
    PELMORA_TRY(tree, parse_comparison(t, pos));
    size_t terms = 1;
    while (at(t, pos, Tok::And)) {
        ++pos;
        // Counted separately for each AND chain; the terms of one chain don't use up the allowance
        // of its neighbours under OR.
        if (++terms > kMaxChainTerms) return fail("Too many terms in one condition");
        PELMORA_TRY(rhs, parse_comparison(t, pos));
        tree = WhereExpr::both(std::move(tree), std::move(rhs));
    }
    return tree;
}

DbResult<WhereExpr> parse_comparison(Tokens t, size_t& pos) {
    // A parenthesised condition recurses through parse_condition and parse_and_condition back to
    // here, so each nesting level passes this line.
    PELMORA_DEPTH();
    // Must be tested before the plain "(" case below, which would take the SELECT for the start of
    // a grouped condition.
    if (at(t, pos, Tok::OpenParen) && at(t, pos + 1, Tok::Select)) {
        PELMORA_TRY(q, read_subquery(t, pos));
        if (at(t, pos, Tok::Is)) {
            CompareOp op;
            PELMORA_CHECK(expect_is_null(t, pos, op));
            return WhereExpr(where::SubqueryComparison{Box<Statement>(std::move(q)), op, Value::null()});
        }
        PELMORA_TRY(op, parse_compare_op(t, pos, false));
        // A literal on the right keeps the subquery on the left. MATCH also goes this way,
        // whatever token follows it.
        if (op == CompareOp::Match || pos >= t.size() || !t[pos].is(Tok::Ident) || is_true_false(t[pos])) {
            PELMORA_TRY(v, parse_literal_value(t, pos));
            return WhereExpr(where::SubqueryComparison{Box<Statement>(std::move(q)), op, std::move(v)});
        }
        PELMORA_TRY(operand, parse_select_item(t, pos));
        // The subquery is stored on the right, so swapping the sides must flip the direction:
        // "(SELECT ...) > price" becomes "price < (SELECT ...)". This is mirroring, not negation;
        // equality and inequality stay as they are. LIKE has no mirrored form and ends in the
        // error.
        CompareOp mirrored;
        switch (op) {
            case CompareOp::Equals: case CompareOp::NotEquals: mirrored = op; break;
            case CompareOp::GreaterThan: mirrored = CompareOp::LessThan; break;
            case CompareOp::LessThan: mirrored = CompareOp::GreaterThan; break;
            case CompareOp::GreaterOrEqual: mirrored = CompareOp::LessOrEqual; break;
            case CompareOp::LessOrEqual: mirrored = CompareOp::GreaterOrEqual; break;
            default: return std::unexpected(scalar_subquery_operator_error());
        }
        return WhereExpr(where::ScalarSubqueryComparison{std::move(operand), mirrored, Box<Statement>(std::move(q))});
    }
    if (at(t, pos, Tok::OpenParen)) {
        ++pos;
        PELMORA_TRY(inner, parse_condition(t, pos));
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
        return inner;
    }
    // NOT is taken here only when EXISTS follows directly, which is why two tokens are examined
    // before pos moves.
    bool not_exists = at(t, pos, Tok::Not) && at(t, pos + 1, Tok::Exists);
    if (at(t, pos, Tok::Exists) || not_exists) {
        pos += not_exists ? 2 : 1;
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::OpenParen)));
        PELMORA_TRY(q, parse_select(t, pos));
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
        return WhereExpr(where::Exists{Box<Statement>(std::move(q)), not_exists});
    }
    PELMORA_TRY(left, parse_select_item(t, pos));
    if (at(t, pos, Tok::Is)) {
        CompareOp op;
        PELMORA_CHECK(expect_is_null(t, pos, op));
        return WhereExpr::condition(std::move(left), op, Value::null());
    }
    // BETWEEN takes its own AND here, so parse_and_condition never sees it as a connector. "x
    // BETWEEN 1 AND 5" becomes x >= 1 AND x <= 5, both ends included. left is used twice and
    // therefore must not be moved into the first condition.
    if (at(t, pos, Tok::Between)) {
        ++pos;
        PELMORA_TRY(low, parse_literal_value(t, pos));
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::And)));
        PELMORA_TRY(high, parse_literal_value(t, pos));
        return WhereExpr::both(WhereExpr::condition(left, CompareOp::GreaterOrEqual, std::move(low)),
                               WhereExpr::condition(left, CompareOp::LessOrEqual, std::move(high)));
    }
    // A NOT after the operand is remembered rather than applied at once: IN stores it as a flag,
    // while the other operators pass it to parse_compare_op.
    bool negated = false;
    if (at(t, pos, Tok::Not)) {
        ++pos;
        negated = true;
    }
    if (at(t, pos, Tok::In)) {
        ++pos;
        if (at(t, pos, Tok::OpenParen) && at(t, pos + 1, Tok::Select)) {
            PELMORA_TRY(q, read_subquery(t, pos));
            return WhereExpr(where::InSubquery{std::move(left), Box<Statement>(std::move(q)), negated});
        }
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::OpenParen)));
        std::vector<Value> values;
        // A value is read before looking for a comma or ")", so an empty list hands ")" to
        // parse_literal_value.
        while (true) {
            PELMORA_TRY(v, parse_literal_value(t, pos));
            values.push_back(std::move(v));
            if (!at(t, pos, Tok::Comma)) break;
            ++pos;
        }
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
        return WhereExpr(where::InList{std::move(left), std::move(values), negated});
    }
    PELMORA_TRY(op, parse_compare_op(t, pos, negated));
    if (op == CompareOp::Match) {
        PELMORA_TRY(v, parse_literal_value(t, pos));
        return WhereExpr::condition(std::move(left), op, std::move(v));
    }
    if (at(t, pos, Tok::OpenParen) && at(t, pos + 1, Tok::Select)) {
        PELMORA_TRY(q, read_subquery(t, pos));
        return WhereExpr(where::ScalarSubqueryComparison{std::move(left), op, Box<Statement>(std::move(q))});
    }
    // An identifier on the right means another column or select item, apart from TRUE and FALSE.
    // Subquery and MATCH operands have already been dealt with above.
    if (pos < t.size() && t[pos].is(Tok::Ident) && !is_true_false(t[pos])) {
        PELMORA_TRY(right, parse_select_item(t, pos));
        return WhereExpr(where::ColumnComparison{std::move(left), op, std::move(right)});
    }
    PELMORA_TRY(v, parse_literal_value(t, pos));
    return WhereExpr::condition(std::move(left), op, std::move(v));
}

}  // namespace pelmora
