// INSERT, UPDATE, DELETE and RAISE.
#include "pelmora/sql/parser_internal.h"

namespace pelmora {

using namespace detail;

namespace {

// Only an identifier token passes, so a keyword in the table position is refused. On refusal pos
// has already moved past the token, and msg is joined with that token to form the error.
DbResult<std::string> table_name(Tokens t, size_t& pos, const char* msg) {
    if (pos >= t.size()) return end_of_input();
    const Token& tok = t[pos++];
    if (!tok.is(Tok::Ident)) return fail(std::string(msg) + dbg(tok));
    return tok.text();
}

bool is_terminator(Tokens t, size_t pos, std::initializer_list<Tok> terms) {
    // Running out of tokens counts as a terminator, because a value may be the last thing in the
    // statement.
    if (pos >= t.size()) return true;
    for (Tok k : terms)
        if (t[pos].is(k)) return true;
    return false;
}

// Assignments are split by the kind of right side, so their order across the two lists is lost:
// SET a = 1, b = a, c = 2 puts a and c in literals and b in exprs.
struct SetItems {
    std::vector<Assignment> literals;
    std::vector<TextPair> exprs;
};

// With no tokens left the loop does not run and the result is empty but successful, so callers
// that need an assignment check for that themselves.
DbResult<SetItems> parse_set_items(Tokens t, size_t& pos, std::initializer_list<Tok> terms) {
    SetItems items;
    while (pos < t.size()) {
        PELMORA_TRY(col, expect_identifier(t, pos));
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::Equals)));
        // The literal is tried on a copy of pos, because it may be just the start of an
        // expression. In SET n = 5 + n the trial reads 5 and stops at the plus sign, which is no
        // terminator, so pos stays put and parse_expression reads 5 + n as a whole.
        size_t trial = pos;
        auto lit = parse_literal_value(t, trial);
        if (lit && is_terminator(t, trial, terms)) {
            pos = trial;
            items.literals.emplace_back(std::move(col), std::move(*lit));
        } else {
            PELMORA_TRY(e, parse_expression(t, pos));
            items.exprs.emplace_back(std::move(col), std::move(e));
        }
        if (!at(t, pos, Tok::Comma)) break;
        ++pos;
        if (pos >= t.size()) return end_of_input();  // "SET a = 1," is incomplete
    }
    return items;
}

// One parenthesised VALUES row; the "(" is already taken.
DbResult<std::vector<Value>> parse_row(Tokens t, size_t& pos, bool first) {
    std::vector<Value> row;
    while (true) {
        // A row cut off by the end of the statement is incomplete.
        if (pos >= t.size()) return fail("Unexpected end of input, expected " + dbg(Token(Tok::CloseParen)));
        PELMORA_TRY(v, parse_literal_value(t, pos));
        row.push_back(std::move(v));
        if (at(t, pos, Tok::CloseParen)) {
            ++pos;
            return row;
        }
        // Going back to the top after a comma repeats the end check, so "(1," reports the missing
        // ")".
        if (at(t, pos, Tok::Comma)) {
            ++pos;
            continue;
        }
        // The row has failed by now, since the next token is neither a comma nor ")"; first only
        // selects which message is given.
        if (first) return fail("Expected ',' or ')' in VALUES clause");
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
        return row;
    }
}

}  // namespace

DbResult<Statement> parse_insert(Tokens t, size_t& pos) {
    if (pos >= t.size()) return fail("Unexpected end of input, expected " + dbg(Token(Tok::Insert)));
    ConflictAction action;
    if (t[pos].is(Tok::Replace)) {
        ++pos;
        action.kind = ConflictAction::Kind::Replace;
    } else if (t[pos].is(Tok::Insert)) {
        ++pos;
        if (at(t, pos, Tok::Or)) {
            ++pos;
            if (at(t, pos, Tok::Replace)) action.kind = ConflictAction::Kind::Replace;
            else if (at(t, pos, Tok::Ignore)) action.kind = ConflictAction::Kind::Ignore;
            else return fail("Expected REPLACE or IGNORE after INSERT OR");
            ++pos;
        }
    } else {
        return fail("Expected " + dbg(Token(Tok::Insert)) + ", found " + dbg(t[pos]));
    }
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::Into)));
    PELMORA_TRY(table, table_name(t, pos, "Expected table name, got "));
    // Stays unset when no column list is written. That differs from "()", which gives a list that
    // is present but has no names.
    std::optional<TextList> columns;
    if (at(t, pos, Tok::OpenParen)) {
        ++pos;
        TextList cols;
        while (true) {
            if (pos >= t.size()) return fail("Unexpected end of input, expected " + dbg(Token(Tok::CloseParen)));
            if (t[pos].is(Tok::CloseParen)) {
                ++pos;
                break;
            }
            PELMORA_TRY(c, expect_identifier(t, pos));
            cols.push_back(std::move(c));
            if (at(t, pos, Tok::Comma)) ++pos;
        }
        columns = std::move(cols);
    }
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::Values)));
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::OpenParen)));
    std::vector<std::vector<Value>> rows;
    PELMORA_TRY(first, parse_row(t, pos, true));
    rows.push_back(std::move(first));
    while (at(t, pos, Tok::Comma)) {
        ++pos;
        // Each further row must bring its own "(", because parse_row starts after it.
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::OpenParen)));
        PELMORA_TRY(row, parse_row(t, pos, false));
        rows.push_back(std::move(row));
    }
    if (at(t, pos, Tok::On) && at(t, pos + 1, Tok::Conflict)) {
        pos += 2;
        // Held apart from action because the branches below assign action as a whole, which would
        // wipe a target stored in it earlier.
        std::optional<TextList> target;
        if (at(t, pos, Tok::OpenParen)) {
            ++pos;
            TextList names;
            while (true) {
                PELMORA_TRY(n, expect_identifier(t, pos));
                names.push_back(std::move(n));
                if (!at(t, pos, Tok::Comma)) break;
                ++pos;
            }
            PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
            target = std::move(names);
        }
        if (at(t, pos, Tok::Replace)) {
            ++pos;
            // This overrides what the start of the statement chose: INSERT OR IGNORE with ON
            // CONFLICT REPLACE ends as Replace.
            action = ConflictAction{ConflictAction::Kind::Replace, {}, {}, std::nullopt};
        } else if (at(t, pos, Tok::Do)) {
            ++pos;
            if (at(t, pos, Tok::Nothing)) {
                ++pos;
                action = ConflictAction{ConflictAction::Kind::Ignore, {}, {}, std::nullopt};
            } else if (at(t, pos, Tok::Update)) {
                ++pos;
                PELMORA_CHECK(expect_token(t, pos, Token(Tok::Set)));
                if (pos >= t.size()) return end_of_input();  // DO UPDATE SET with nothing after it
                PELMORA_TRY(items, parse_set_items(t, pos, {Tok::Returning, Tok::Comma, Tok::Semicolon}));
                // One expression is enough to switch the kind. SET a = 1 gives DoUpdate, while SET
                // a = 1, b = b + 1 gives DoUpdateExprs with a among the literals and b among the
                // expressions.
                if (items.exprs.empty()) {
                    action =
                        ConflictAction{ConflictAction::Kind::DoUpdate, std::move(items.literals), {}, std::nullopt};
                } else {
                    action = ConflictAction{ConflictAction::Kind::DoUpdateExprs, std::move(items.literals),
                                            std::move(items.exprs), std::nullopt};
                }
            } else if (pos >= t.size()) {
                return end_of_input();
            }
        } else if (pos >= t.size()) {
            return end_of_input();  // a bare ON CONFLICT at the end is incomplete
        }
        // A target cannot go with Replace, so ON CONFLICT (id) REPLACE fails here.
        if (target) {
            if (action.kind != ConflictAction::Kind::Ignore && action.kind != ConflictAction::Kind::DoUpdate &&
                action.kind != ConflictAction::Kind::DoUpdateExprs)
                return fail("ON CONFLICT with a target takes DO NOTHING or DO UPDATE");
            action.target = std::move(target);
        }
    }
    PELMORA_TRY(returning, parse_returning(t, pos));
    // The first row is mandatory, so rows is not empty here. A single row becomes Insert with a
    // flat value list; two or more become InsertMany.
    if (rows.size() == 1) {
        return Statement(stmt::Insert{std::move(table), std::move(columns), std::move(rows[0]), std::move(action),
                                      std::move(returning)});
    }
    return Statement(
        stmt::InsertMany{std::move(table), std::move(columns), std::move(rows), std::move(action), std::move(returning)});
}

DbResult<Statement> parse_update(Tokens t, size_t& pos) {
    // The first token is skipped unseen, so the caller must already have matched UPDATE at pos.
    // parse_delete and parse_raise rely on the same.
    ++pos;
    PELMORA_TRY(table, table_name(t, pos, "Expected table name, got "));
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::Set)));
    // WHERE is among the terminators so that the 1 in SET a = 1 WHERE ... is kept as a literal
    // instead of going to exprs.
    PELMORA_TRY(items, parse_set_items(t, pos, {Tok::Where, Tok::Returning, Tok::Comma, Tok::Semicolon}));
    if (items.literals.empty() && items.exprs.empty()) return fail("UPDATE statement missing SET assignments");
    stmt::Update u;
    u.table = std::move(table);
    u.assignments = std::move(items.literals);
    u.assignment_exprs = std::move(items.exprs);
    if (at(t, pos, Tok::Where)) {
        ++pos;
        PELMORA_TRY(w, parse_condition(t, pos));
        u.where_clause = std::move(w);
    }
    PELMORA_TRY(r, parse_returning(t, pos));
    u.returning = std::move(r);
    return Statement(std::move(u));
}

DbResult<Statement> parse_delete(Tokens t, size_t& pos) {
    ++pos;
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::From)));
    PELMORA_TRY(table, table_name(t, pos, "Expected table name in DELETE FROM, got "));
    stmt::Delete d;
    d.table = std::move(table);
    if (at(t, pos, Tok::Where)) {
        ++pos;
        PELMORA_TRY(w, parse_condition(t, pos));
        d.where_clause = std::move(w);
    }
    PELMORA_TRY(r, parse_returning(t, pos));
    d.returning = std::move(r);
    return Statement(std::move(d));
}

DbResult<Statement> parse_raise(Tokens t, size_t& pos) {
    ++pos;
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::OpenParen)));
    if (pos >= t.size()) return end_of_input();
    const Token& a = t[pos++];
    stmt::Raise r;
    // ROLLBACK and IGNORE may arrive as keyword tokens or as identifiers, while ABORT and FAIL are
    // matched only as identifiers. The stored action is upper case either way, so raise(abort)
    // gives "ABORT".
    if (a.is(Tok::Rollback)) r.action = "ROLLBACK";
    else if (a.is(Tok::Ignore)) r.action = "IGNORE";
    else if (a.is(Tok::Ident) && (ascii_ieq(a.text(), "abort") || ascii_ieq(a.text(), "fail") ||
                                  ascii_ieq(a.text(), "ignore") || ascii_ieq(a.text(), "rollback")))
        r.action = ascii_upper(a.text());
    else return fail("Expected ABORT, FAIL, ROLLBACK, or IGNORE in RAISE(), got " + dbg(a));
    if (at(t, pos, Tok::Comma)) {
        ++pos;
        if (pos >= t.size()) return end_of_input();
        const Token& m = t[pos++];
        // A bare identifier is accepted as the message as well as a quoted string.
        if (!m.is(Tok::StringLit) && !m.is(Tok::Ident)) return fail("Expected message string in RAISE(), got " + dbg(m));
        r.message = m.text();
    }
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
    return Statement(std::move(r));
}

}  // namespace pelmora
