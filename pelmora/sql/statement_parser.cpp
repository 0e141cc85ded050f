// Statement dispatcher, and the CREATE VIEW / INDEX / TRIGGER readers.
#include "pelmora/sql/lexer.h"
#include "pelmora/sql/parser_internal.h"

namespace pelmora {

using namespace detail;

// These three are declared directly in pelmora, not in the unnamed namespace below, because names
// declared there get internal linkage and could not bind to definitions in another translation
// unit.
DbResult<Statement> parse_graph_statement(Tokens t, size_t& pos);
DbResult<Statement> parse_graph_match(Tokens t, size_t& pos);
DbResult<Statement> parse_copy(Tokens t, size_t& pos);

namespace {

// Declared ahead because it and parse_with call each other: the dispatcher reaches parse_with,
// which runs the dispatcher again on each CTE body and on the main query.
DbResult<Statement> parse_statement_at(Tokens t, size_t& pos);

// Reads an optional IF NOT EXISTS. Without IF it succeeds, consumes nothing and leaves flag as the
// caller had it; once IF is seen, NOT and EXISTS become mandatory, so a partial clause is an
// error.
DbResult<void> if_not_exists(Tokens t, size_t& pos, bool& flag) {
    if (!at(t, pos, Tok::If)) return {};
    ++pos;
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::Not)));
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::Exists)));
    flag = true;
    return {};
}

// Entered with pos on CREATE, like the other readers parse_create picks; each one skips that token
// itself. The view keeps its query twice, as a parsed tree and as SQL text rendered from the same
// tokens.
DbResult<Statement> parse_create_view(Tokens t, size_t& pos) {
    ++pos;
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::View)));
    stmt::CreateView v;
    PELMORA_CHECK(if_not_exists(t, pos, v.if_not_exists));
    PELMORA_TRY(name, expect_identifier(t, pos));
    v.name = std::move(name);
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::As)));
    size_t start = pos;
    // Only a query that begins with SELECT is accepted. Running out of input is reported
    // separately because there is then no t[pos] to quote in the message.
    if (!at(t, pos, Tok::Select)) {
        if (pos >= t.size()) return fail("Unexpected end of input, expected " + dbg(Token(Tok::Select)));
        return fail("Expected " + dbg(Token(Tok::Select)) + ", found " + dbg(t[pos]));
    }
    PELMORA_TRY(q, parse_compound_select(t, pos));
    // start to pos covers exactly the tokens parse_compound_select consumed, so a closing
    // semicolon stays out of the stored text. The slice must be taken before anything else moves
    // pos.
    v.query_sql = render_tokens_canonical(t.subspan(start, pos - start));
    v.query = Box<Statement>(std::move(q));
    return Statement(std::move(v));
}

DbResult<Statement> parse_create_index(Tokens t, size_t& pos) {
    ++pos;
    stmt::CreateIndex ix;
    if (is_ident_word(t, pos, "UNIQUE")) {
        ++pos;
        ix.unique = true;
    }
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::Index)));
    PELMORA_CHECK(if_not_exists(t, pos, ix.if_not_exists));
    PELMORA_TRY(name, expect_identifier(t, pos));
    ix.name = std::move(name);
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::On)));
    PELMORA_TRY(table, expect_identifier(t, pos));
    ix.table = std::move(table);
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::OpenParen)));
    // The loop parses before it looks for a comma, so at least one entry is pushed and an empty
    // list or a dangling comma goes to parse_expression as an error. Entries are full expressions,
    // not just column names.
    while (true) {
        PELMORA_TRY(e, parse_expression(t, pos));
        ix.columns.push_back(std::move(e));
        if (!at(t, pos, Tok::Comma)) break;
        ++pos;
    }
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
    // Copies the first entry, so column and columns[0] must agree if either is changed later.
    // front() is valid because the loop above pushed at least one element.
    ix.column = ix.columns.front();
    if (at(t, pos, Tok::Where)) {
        ++pos;
        // Taken after WHERE is skipped, so predicate_sql holds the condition alone, without the
        // keyword.
        size_t start = pos;
        PELMORA_TRY(w, parse_condition(t, pos));
        ix.where_clause = std::move(w);
        ix.predicate_sql = render_tokens_canonical(t.subspan(start, pos - start));
    }
    return Statement(std::move(ix));
}

// Only the header is parsed. The WHEN condition and the body are located by scanning for their end
// tokens and stored as rendered SQL text, so mistakes inside them are not reported here.
DbResult<Statement> parse_create_trigger(Tokens t, size_t& pos) {
    ++pos;
    if (!is_ident_word(t, pos, "TRIGGER")) return fail("Expected TRIGGER");
    ++pos;
    stmt::CreateTrigger tr;
    PELMORA_CHECK(if_not_exists(t, pos, tr.if_not_exists));
    PELMORA_TRY(name, expect_identifier(t, pos));
    tr.name = std::move(name);
    if (is_ident_word(t, pos, "BEFORE")) tr.timing = TriggerTiming::Before;
    else if (is_ident_word(t, pos, "AFTER")) tr.timing = TriggerTiming::After;
    else return fail("Expected BEFORE or AFTER in CREATE TRIGGER");
    ++pos;
    if (at(t, pos, Tok::Insert)) tr.event = TriggerEvent::Insert;
    else if (at(t, pos, Tok::Update)) tr.event = TriggerEvent::Update;
    else if (at(t, pos, Tok::Delete)) tr.event = TriggerEvent::Delete;
    else return fail("Expected INSERT, UPDATE, or DELETE in CREATE TRIGGER");
    ++pos;
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::On)));
    PELMORA_TRY(table, expect_identifier(t, pos));
    tr.table = std::move(table);
    // FOR ROW and FOR EACH ROW are both accepted, as is leaving the clause out; the result records
    // no difference between them.
    if (is_ident_word(t, pos, "FOR")) {
        ++pos;
        if (is_ident_word(t, pos, "EACH")) ++pos;
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::Row)));
    }
    if (at(t, pos, Tok::When)) {
        ++pos;
        // The condition runs up to the first BEGIN outside parentheses. If there is none, end
        // stays at t.size(), pos lands there and the BEGIN check below fails.
        size_t start = pos, end = t.size();
        int depth = 0;
        for (size_t i = pos; i < t.size(); ++i) {
            if (t[i].is(Tok::OpenParen)) ++depth;
            else if (t[i].is(Tok::CloseParen)) depth = depth > 0 ? depth - 1 : 0;
            else if (t[i].is(Tok::Begin) && depth == 0) {
                end = i;
                break;
            }
        }
        std::string when = render_tokens_canonical(t.subspan(start, end - start));
        if (trim_ascii(when).empty()) return fail("Expected boolean condition after WHEN in CREATE TRIGGER");
        tr.when_sql = std::move(when);
        pos = end;
    }
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::Begin)));
    size_t start = pos;
    // Depth starts at 1 for the BEGIN just consumed. CASE counts as an opener because it also
    // closes with END: in BEGIN UPDATE t SET x = CASE WHEN a THEN 1 ELSE 2 END; END, CASE raises
    // depth to 2, the first END lowers it to 1 and the second to 0, which stops the scan.
    int depth = 1;
    size_t i = pos;
    for (; i < t.size(); ++i) {
        if (t[i].is(Tok::Begin) || t[i].is(Tok::Case)) ++depth;
        else if (t[i].is(Tok::End) && --depth == 0) break;
    }
    if (i >= t.size()) return std::unexpected(trigger_body_end_error());
    tr.body_sql = render_tokens_canonical(t.subspan(start, i - start));
    // Skips the closing END. Semicolons inside the body are already behind pos, so the
    // dispatcher's trailing check sees only what follows the trigger.
    pos = i + 1;
    if (trim_ascii(tr.body_sql).empty()) return fail("Trigger BEGIN ... END body cannot be empty");
    return Statement(std::move(tr));
}

DbResult<Statement> parse_create(Tokens t, size_t& pos) {
    // Guards the read of t[pos + 1]. The subtraction is unsigned, so pos must not exceed t.size();
    // the dispatcher ensures this by calling with pos 0 and a non-empty t. A lone CREATE goes to
    // parse_create_table.
    if (t.size() - pos < 2) return parse_create_table(t, pos);
    const Token& second = t[pos + 1];
    if (second.is(Tok::Index) || is_ident_word(t, pos + 1, "UNIQUE")) return parse_create_index(t, pos);
    if (second.is(Tok::View)) return parse_create_view(t, pos);
    if (is_ident_word(t, pos + 1, "VIRTUAL")) return parse_create_virtual_table(t, pos);
    if (is_ident_word(t, pos + 1, "TRIGGER")) return parse_create_trigger(t, pos);
    // Fallback for any second word not matched above, so parse_create_table also handles unknown
    // object kinds.
    return parse_create_table(t, pos);
}

DbResult<Statement> parse_drop(Tokens t, size_t& pos) {
    ++pos;
    if (pos >= t.size()) return fail("Unexpected end of input, expected " + dbg(Token(Tok::Table)));
    // 0 is a view, 1 an index, 2 a trigger and 3 a table; the switch at the end must keep the same
    // mapping, with tables as its default. The kind is held so that the shared IF EXISTS and name
    // parsing can run once.
    int kind;
    if (t[pos].is(Tok::View)) kind = 0;
    else if (t[pos].is(Tok::Index)) kind = 1;
    else if (is_ident_word(t, pos, "TRIGGER")) kind = 2;
    else if (t[pos].is(Tok::Table)) kind = 3;
    else return fail("Expected " + dbg(Token(Tok::Table)) + ", found " + dbg(t[pos]));
    ++pos;
    bool if_exists = false;
    if (at(t, pos, Tok::If)) {
        ++pos;
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::Exists)));
        if_exists = true;
    }
    PELMORA_TRY(name, expect_identifier(t, pos));
    switch (kind) {
        case 0: return Statement(stmt::DropView{std::move(name), if_exists});
        case 1: return Statement(stmt::DropIndex{std::move(name), if_exists});
        case 2: return Statement(stmt::DropTrigger{std::move(name), if_exists});
        default: return Statement(stmt::DropTable{std::move(name), if_exists});
    }
}

DbResult<Statement> parse_alter(Tokens t, size_t& pos) {
    ++pos;
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::Table)));
    PELMORA_TRY(table, expect_identifier(t, pos));
    const char* msg = "Expected ADD, RENAME, or DROP in ALTER TABLE statement";
    if (pos >= t.size()) return fail(msg);
    if (t[pos].is(Tok::Add)) {
        ++pos;
        if (at(t, pos, Tok::Column)) ++pos;
        PELMORA_TRY(col, parse_column_def(t, pos));
        return Statement(stmt::AlterTableAddColumn{std::move(table), std::move(col)});
    }
    if (t[pos].is(Tok::Rename)) {
        ++pos;
        // TO directly after RENAME means the table itself is renamed. Anything else is a column
        // rename, where the word COLUMN is optional: RENAME a TO b and RENAME COLUMN a TO b give
        // the same result.
        if (at(t, pos, Tok::To)) {
            ++pos;
            PELMORA_TRY(n, expect_identifier(t, pos));
            return Statement(stmt::AlterTableRenameTable{std::move(table), std::move(n)});
        }
        if (at(t, pos, Tok::Column)) ++pos;
        PELMORA_TRY(old_name, expect_identifier(t, pos));
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::To)));
        PELMORA_TRY(new_name, expect_identifier(t, pos));
        return Statement(stmt::AlterTableRenameColumn{std::move(table), std::move(old_name), std::move(new_name)});
    }
    if (t[pos].is(Tok::Drop)) {
        ++pos;
        if (at(t, pos, Tok::Column)) ++pos;
        PELMORA_TRY(col, expect_identifier(t, pos));
        return Statement(stmt::AlterTableDropColumn{std::move(table), std::move(col)});
    }
    return fail(msg);
}

DbResult<Statement> parse_explain(Tokens t, size_t& pos) {
    // Uses absolute positions, so EXPLAIN must be t[0]. The dispatcher guarantees that, and
    // parse_with and parse_pragma depend on it as well.
    pos = 1;
    if (pos >= t.size()) return end_of_input();
    bool plan = false;
    // EXPLAIN PLAN and EXPLAIN QUERY PLAN both set plan; the explained statement then starts at
    // token 2 or token 3.
    if (t[1].is(Tok::Plan)) {
        pos = 2;
        plan = true;
    } else if (is_ident_word(t, 1, "QUERY")) {
        pos = 2;
        if (at(t, 2, Tok::Plan)) {
            pos = 3;
            plan = true;
        }
    }
    if (pos >= t.size()) return end_of_input();
    // Placeholder error: every case below either overwrites it or returns.
    DbResult<Statement> inner = std::unexpected(syntax(""));
    switch (t[pos].kind()) {
        case Tok::Insert: inner = parse_insert(t, pos); break;
        case Tok::Select: inner = parse_select(t, pos); break;
        case Tok::Update: inner = parse_update(t, pos); break;
        case Tok::Delete: inner = parse_delete(t, pos); break;
        default: return fail("EXPLAIN does not support " + dbg(t[pos]));
    }
    if (!inner) return inner;
    return Statement(stmt::Explain{Box<Statement>(std::move(*inner)), plan});
}

// Cuts the token span into CTE bodies and a main query, and runs the full dispatcher on each
// slice. Positions inside a slice count from its own start, so they are never copied back into
// pos.
DbResult<Statement> parse_with(Tokens t, size_t& pos) {
    pos = 1;
    bool recursive = false;
    if (is_ident_word(t, pos, "RECURSIVE")) {
        ++pos;
        recursive = true;
    }
    stmt::WithCte w;
    while (true) {
        if (pos >= t.size()) return end_of_input();
        if (!t[pos].is(Tok::Ident)) return fail("Expected CTE name, got " + dbg(t[pos]));
        CteClause cte;
        cte.name = t[pos++].text();
        // RECURSIVE is written once after WITH, yet is recorded on every CTE in the list.
        cte.recursive = recursive;
        if (at(t, pos, Tok::OpenParen)) {
            ++pos;
            TextList cols;
            if (pos < t.size()) {
                while (true) {
                    PELMORA_TRY(n, expect_identifier(t, pos));
                    cols.push_back(std::move(n));
                    if (!at(t, pos, Tok::Comma)) break;
                    ++pos;
                }
            }
            PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
            cte.columns = std::move(cols);
        }
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::As)));
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::OpenParen)));
        size_t start = pos;
        // Finds the parenthesis closing the body. In WITH a AS (SELECT (1)) SELECT 2, start is 4;
        // depth goes to 2 at token 5, 1 at token 7 and 0 at token 8, so the body is tokens 4 to 7
        // and parsing resumes at 9.
        int depth = 1;
        size_t i = pos;
        for (; i < t.size(); ++i) {
            if (t[i].is(Tok::OpenParen)) ++depth;
            else if (t[i].is(Tok::CloseParen) && --depth == 0) break;
        }
        if (i >= t.size()) return fail("Unclosed parenthesis in CTE query");
        // The slice stops before the closing parenthesis; otherwise the trailing check in
        // parse_statement_at would reject that token.
        Tokens body = t.subspan(start, i - start);
        size_t bpos = 0;
        PELMORA_TRY(q, parse_statement_at(body, bpos));
        cte.query = Box<Statement>(std::move(q));
        w.ctes.push_back(std::move(cte));
        pos = i + 1;
        if (at(t, pos, Tok::Comma)) {
            ++pos;
            continue;
        }
        break;
    }
    Tokens rest = t.subspan(pos);
    size_t rpos = 0;
    PELMORA_TRY(main, parse_statement_at(rest, rpos));
    w.main_query = Box<Statement>(std::move(main));
    // A successful parse_statement_at has consumed all of rest, including final semicolons, so the
    // outer trailing check has nothing left to look at.
    pos = t.size();
    return Statement(std::move(w));
}

// Identifiers and string literals give their text and integers their decimal form; any other kind
// falls back to the dbg rendering.
std::string pragma_value(const Token& tok) {
    if (tok.is(Tok::Ident) || tok.is(Tok::StringLit)) return tok.text();
    if (tok.is(Tok::IntLit)) return i64_to_text(tok.int_value());
    return dbg(tok);
}

DbResult<Statement> parse_pragma(Tokens t, size_t& pos) {
    pos = 1;
    PELMORA_TRY(key, expect_identifier(t, pos));
    stmt::Pragma p{std::move(key), std::nullopt};
    if (at(t, pos, Tok::OpenParen)) {
        ++pos;
        if (pos >= t.size()) return end_of_input();
        const Token& v = t[pos++];
        p.value = v.is(Tok::Table) ? std::string("table") : pragma_value(v);
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
    } else if (at(t, pos, Tok::Equals)) {
        ++pos;
        if (pos >= t.size()) return end_of_input();
        const Token& v = t[pos++];
        p.value = v.is(Tok::On) ? std::string("ON") : pragma_value(v);
    }
    return Statement(std::move(p));
}

// One statement from the start of `t` plus the trailing check.
DbResult<Statement> parse_statement_at(Tokens t, size_t& pos) {
    // Nested WITH clauses re-enter this function, so nesting in the input becomes native stack
    // depth.
    PELMORA_DEPTH();
    if (t.empty()) return fail("Empty SQL statement");
    // Any incoming pos is discarded; callers choose the starting point by slicing t.
    pos = 0;
    const Token& first = t[0];
    DbResult<Statement> r = std::unexpected(syntax(""));
    switch (first.kind()) {
        case Tok::Insert:
        case Tok::Replace: r = parse_insert(t, pos); break;
        case Tok::Select: r = parse_compound_select(t, pos); break;
        case Tok::Graph: r = parse_graph_statement(t, pos); break;
        case Tok::Match: r = parse_graph_match(t, pos); break;
        case Tok::Update: r = parse_update(t, pos); break;
        case Tok::Delete: r = parse_delete(t, pos); break;
        case Tok::Create: r = parse_create(t, pos); break;
        case Tok::Drop: r = parse_drop(t, pos); break;
        case Tok::Alter: r = parse_alter(t, pos); break;
        case Tok::Begin:
        case Tok::Commit:
            pos = 1;
            if (at(t, 1, Tok::Transaction)) pos = 2;
            if (first.is(Tok::Begin)) r = Statement(stmt::BeginTransaction{});
            else r = Statement(stmt::CommitTransaction{});
            break;
        case Tok::Rollback:
            pos = 1;
            // TO must follow ROLLBACK directly. In ROLLBACK TRANSACTION TO s, the second branch
            // stops after TRANSACTION and the trailing check rejects TO.
            if (at(t, 1, Tok::To)) {
                pos = 2;
                if (at(t, 2, Tok::Savepoint)) pos = 3;
                auto n = expect_identifier(t, pos);
                if (!n) return std::unexpected(n.error());
                r = Statement(stmt::RollbackToSavepoint{std::move(*n)});
            } else {
                if (at(t, 1, Tok::Transaction)) pos = 2;
                r = Statement(stmt::RollbackTransaction{});
            }
            break;
        case Tok::Savepoint: {
            pos = 1;
            auto n = expect_identifier(t, pos);
            if (!n) return std::unexpected(n.error());
            r = Statement(stmt::Savepoint{std::move(*n)});
            break;
        }
        case Tok::Release: {
            pos = 1;
            if (at(t, 1, Tok::Savepoint)) pos = 2;
            auto n = expect_identifier(t, pos);
            if (!n) return std::unexpected(n.error());
            r = Statement(stmt::ReleaseSavepoint{std::move(*n)});
            break;
        }
        case Tok::Explain: r = parse_explain(t, pos); break;
        case Tok::Vacuum:
            pos = 1;
            if (at(t, 1, Tok::Into)) {
                pos = 2;
                if (pos >= t.size()) return end_of_input();
                const Token& p = t[pos++];
                if (!p.is(Tok::StringLit))
                    return fail("Expected destination file path string after VACUUM INTO, got " + dbg(p));
                r = Statement(stmt::Vacuum{p.text()});
            } else {
                r = Statement(stmt::Vacuum{});
            }
            break;
        case Tok::With: r = parse_with(t, pos); break;
        case Tok::Analyze:
            pos = 1;
            // A semicolon means no target was named; it is left unconsumed for the trailing loop.
            if (pos >= t.size() || t[pos].is(Tok::Semicolon)) {
                r = Statement(stmt::Analyze{});
            } else {
                auto n = expect_identifier(t, pos);
                if (!n) return std::unexpected(n.error());
                r = Statement(stmt::Analyze{std::move(*n)});
            }
            break;
        case Tok::Pragma: r = parse_pragma(t, pos); break;
        default:
            // COPY and RAISE are recognised by word, not by token kind, so they have to be tested
            // in the default branch.
            if (is_ident_word(t, 0, "COPY")) r = parse_copy(t, pos);
            else if (is_ident_word(t, 0, "RAISE")) r = parse_raise(t, pos);
            else return fail("Unexpected statement starting with " + dbg(first));
    }
    // A failed parse returns before the trailing check, so the specific error is not replaced by
    // one about leftover tokens.
    if (!r) return r;
    while (at(t, pos, Tok::Semicolon)) ++pos;
    // One statement per call: SELECT 1;; passes, while SELECT 1; SELECT 2 fails at the second
    // SELECT.
    if (pos < t.size()) return fail("Unexpected trailing SQL token " + dbg(t[pos]));
    return r;
}

}  // namespace

// pos need not be returned, because success means the whole span was consumed.
DbResult<Statement> parse_statement(Tokens t) {
    size_t pos = 0;
    return parse_statement_at(t, pos);
}

}  // namespace pelmora
