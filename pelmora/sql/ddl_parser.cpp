// CREATE TABLE with column definitions and table constraints, CREATE VIRTUAL TABLE.
#include "pelmora/sql/lexer.h"
#include "pelmora/sql/parser_internal.h"

namespace pelmora {

using namespace detail;

namespace {

// Carries a parsed REFERENCES clause to both its users, the column constraint and the table-level
// FOREIGN KEY. columns stays empty when no list was written, and an action not mentioned remains
// NoAction.
struct References {
    std::string table;
    TextList columns;
    ForeignKeyAction on_delete = ForeignKeyAction::NoAction;
    ForeignKeyAction on_update = ForeignKeyAction::NoAction;
};

// Reads "(" name {"," name} ")". If the tokens run out after "(" or after a comma, the loop ends
// and the check for ")" reports the error.
DbResult<TextList> parse_ident_list(Tokens t, size_t& pos) {
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::OpenParen)));
    TextList names;
    while (pos < t.size()) {
        PELMORA_TRY(n, parse_dotted_name(t, pos));
        names.push_back(std::move(n));
        if (!at(t, pos, Tok::Comma)) break;
        ++pos;
    }
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
    return names;
}

// Callers have already matched REFERENCES, so it is skipped unchecked. The column list is
// optional.
DbResult<References> parse_references_clause(Tokens t, size_t& pos) {
    ++pos;  // REFERENCES
    References r;
    PELMORA_TRY(table, expect_identifier(t, pos));
    r.table = std::move(table);
    if (at(t, pos, Tok::OpenParen)) {
        PELMORA_TRY(cols, parse_ident_list(t, pos));
        r.columns = std::move(cols);
    }
    // ON DELETE and ON UPDATE may come in either order; when one is repeated, the last action
    // wins. The word after ON is checked before pos moves past both tokens.
    while (at(t, pos, Tok::On)) {
        bool del = at(t, pos + 1, Tok::Delete);
        if (!del && !at(t, pos + 1, Tok::Update)) return fail("Expected DELETE or UPDATE after ON in FOREIGN KEY");
        pos += 2;
        PELMORA_TRY(act, parse_referential_action(t, pos));
        (del ? r.on_delete : r.on_update) = act;
    }
    return r;
}

// The constraint is kept as text rebuilt from its tokens, not as a parsed expression. span holds
// the first token index inside the parentheses and the index one past the last, hence the
// subtraction for the length.
DbResult<std::string> check_text(Tokens t, size_t& pos) {
    PELMORA_TRY(span, paren_token_range(t, pos));
    std::string text = render_tokens_canonical(t.subspan(span.first, span.second - span.first));
    if (trim_ascii(text).empty()) return fail("Empty CHECK constraint expression");
    return text;
}

}  // namespace

// SET and NULL have their own token kinds, while RESTRICT, CASCADE, NO and ACTION are matched as
// identifier words. SET must be followed by NULL, and a lone NO counts as NO ACTION.
DbResult<ForeignKeyAction> parse_referential_action(Tokens t, size_t& pos) {
    if (is_ident_word(t, pos, "RESTRICT")) return ++pos, ForeignKeyAction::Restrict;
    if (is_ident_word(t, pos, "CASCADE")) return ++pos, ForeignKeyAction::Cascade;
    if (at(t, pos, Tok::Set)) {
        ++pos;
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::Null)));
        return ForeignKeyAction::SetNull;
    }
    if (is_ident_word(t, pos, "NO")) {
        ++pos;
        if (is_ident_word(t, pos, "ACTION")) ++pos;
        return ForeignKeyAction::NoAction;
    }
    return fail("Unsupported FOREIGN KEY referential action near " + opt_dbg(t, pos));
}

// Reads a name, a mandatory type and then constraints in any order. It stops at the first token
// that starts no constraint and leaves it there; parse_create_table then insists on "," or ")".
DbResult<ColumnDef> parse_column_def(Tokens t, size_t& pos) {
    ColumnDef c;
    PELMORA_TRY(name, expect_identifier(t, pos));
    c.name = std::move(name);
    if (pos >= t.size()) return end_of_input();
    const Token& ty = t[pos++];
    switch (ty.kind()) {
        case Tok::Integer: c.data_type.kind = DataType::Kind::Integer; break;
        case Tok::Real: c.data_type.kind = DataType::Kind::Real; break;
        case Tok::Text:
        // Timestamps share the Text kind, whether they arrive as their own token here or as
        // identifier words below, so the declared type name is not kept.
        case Tok::Timestamp: c.data_type.kind = DataType::Kind::Text; break;
        case Tok::Blob: c.data_type.kind = DataType::Kind::Blob; break;
        // The dimension is mandatory and must be an integer literal: VECTOR(3) gives a vector type
        // of 3 dimensions, while VECTOR alone fails at the "(" check.
        case Tok::Vector: {
            PELMORA_CHECK(expect_token(t, pos, Token(Tok::OpenParen)));
            PELMORA_TRY(n, next_token(t, pos));
            if (!n->is(Tok::IntLit)) return fail("Expected vector dimensions, got " + dbg(*n));
            c.data_type = DataType::vector(static_cast<uint64_t>(n->int_value()));
            PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
            break;
        }
        // Type names without a token kind of their own arrive as identifiers. BOOL and BOOLEAN map
        // to Integer; an identifier that is not listed falls through to the same error as a wrong
        // token.
        case Tok::Ident:
            if (ascii_ieq(ty.text(), "BOOL") || ascii_ieq(ty.text(), "BOOLEAN")) {
                c.data_type.kind = DataType::Kind::Integer;
                break;
            }
            if (ascii_ieq(ty.text(), "DATETIME") || ascii_ieq(ty.text(), "TIMESTAMP")) {
                c.data_type.kind = DataType::Kind::Text;
                break;
            }
            [[fallthrough]];
        default: return fail("Expected data type, got " + dbg(ty));
    }
    while (pos < t.size()) {
        const Token& tok = t[pos];
        // The name is required but dropped. The constraint it labels is read by the next pass of
        // the loop, so "CONSTRAINT c NOT NULL" takes two passes.
        if (is_ident_word(t, pos, "CONSTRAINT")) {
            ++pos;
            PELMORA_CHECK(expect_identifier(t, pos));
        } else if (tok.is(Tok::Primary)) {
            ++pos;
            PELMORA_CHECK(expect_token(t, pos, Token(Tok::Key)));
            c.primary_key = true;
            // AUTOINCREMENT is accepted right after PRIMARY KEY and leaves no mark in the
            // ColumnDef.
            if (is_ident_word(t, pos, "AUTOINCREMENT")) ++pos;
        } else if (tok.is(Tok::Not)) {
            ++pos;
            PELMORA_CHECK(expect_token(t, pos, Token(Tok::Null)));
            c.not_null = true;
        } else if (tok.is(Tok::Null)) {
            // A bare NULL is accepted without effect; it does not clear a not_null set by an
            // earlier NOT NULL.
            ++pos;
        } else if (is_ident_word(t, pos, "UNIQUE")) {
            ++pos;
            c.unique = true;
        } else if (is_ident_word(t, pos, "DEFAULT")) {
            ++pos;
            PELMORA_TRY(d, parse_default_value(t, pos));
            c.default_value = std::move(d);
        } else if (is_ident_word(t, pos, "CHECK")) {
            ++pos;
            PELMORA_TRY(text, check_text(t, pos));
            c.check_expr = std::move(text);
        } else if (is_ident_word(t, pos, "GENERATED") || tok.is(Tok::As)) {
            // Accepts both "GENERATED ALWAYS AS (expr)" and the short "AS (expr)"; ALWAYS may be
            // left out. The shared check for AS below serves both spellings.
            if (is_ident_word(t, pos, "GENERATED")) {
                ++pos;
                if (is_ident_word(t, pos, "ALWAYS")) ++pos;
            }
            PELMORA_CHECK(expect_token(t, pos, Token(Tok::As)));
            PELMORA_CHECK(expect_token(t, pos, Token(Tok::OpenParen)));
            PELMORA_TRY(e, parse_expression(t, pos));
            PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
            // Either storage word is consumed, but the choice between them is not recorded in the
            // ColumnDef.
            if (is_ident_word(t, pos, "STORED") || is_ident_word(t, pos, "VIRTUAL")) ++pos;
            if (trim_ascii(e).empty()) return fail("Empty GENERATED ALWAYS AS expression");
            c.generated_expr = std::move(e);
        } else if (is_ident_word(t, pos, "REFERENCES")) {
            PELMORA_TRY(r, parse_references_clause(t, pos));
            ForeignKeyRef ref;
            ref.table = std::move(r.table);
            // Without a column list ref.column is left as constructed, so later code has to
            // resolve the referenced column itself.
            if (!r.columns.empty()) ref.column = r.columns[0];
            ref.on_delete = r.on_delete;
            ref.on_update = r.on_update;
            c.references = std::move(ref);
        } else {
            // Not an error here: normally this is the "," or ")" that belongs to the caller.
            break;
        }
    }
    // Tested after the loop because DEFAULT and the generated expression may appear in either
    // order.
    if (c.generated_expr && c.default_value)
        return fail("Generated column '" + c.name + "' cannot also specify DEFAULT");
    return c;
}

// Each pass of the main loop reads one column definition or one table constraint, then the "," or
// ")" after it, so the two kinds may be mixed freely. Single-column primary keys and the WITH
// options are settled once the list is closed.
DbResult<Statement> parse_create_table(Tokens t, size_t& pos) {
    ++pos;  // CREATE
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::Table)));
    stmt::CreateTable ct;
    if (at(t, pos, Tok::If)) {
        ++pos;
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::Not)));
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::Exists)));
        ct.if_not_exists = true;
    }
    if (pos >= t.size()) return end_of_input();
    if (!t[pos].is(Tok::Ident)) return fail("Expected table name, got " + dbg(t[pos]));
    ct.name = t[pos++].text();
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::OpenParen)));
    while (true) {
        // "CREATE TABLE t (" or "(a INTEGER," cut off here is an incomplete statement.
        if (pos >= t.size()) return fail("Expected ',' or ')' in CREATE TABLE");
        std::optional<std::string> cname;
        bool constraint = false;
        // Table constraints are told from columns by looking one token ahead. A column may
        // therefore still be called check or unique: "unique INTEGER" has no "(" after the word
        // and goes to parse_column_def. CONSTRAINT, by contrast, commits at once.
        if (is_ident_word(t, pos, "CONSTRAINT")) {
            ++pos;
            PELMORA_TRY(n, expect_identifier(t, pos));
            cname = std::move(n);
            constraint = true;
        } else if ((at(t, pos, Tok::Primary) && at(t, pos + 1, Tok::Key)) ||
                   (is_ident_word(t, pos, "UNIQUE") && at(t, pos + 1, Tok::OpenParen)) ||
                   (is_ident_word(t, pos, "CHECK") && at(t, pos + 1, Tok::OpenParen)) ||
                   (is_ident_word(t, pos, "FOREIGN") && at(t, pos + 1, Tok::Key))) {
            constraint = true;
        }
        if (constraint) {
            // A name given with CONSTRAINT is kept for CHECK and FOREIGN KEY below; PRIMARY KEY
            // and UNIQUE store just their column lists.
            if (at(t, pos, Tok::Primary)) {
                ++pos;
                PELMORA_CHECK(expect_token(t, pos, Token(Tok::Key)));
                PELMORA_TRY(cols, parse_ident_list(t, pos));
                ct.primary_key_columns = std::move(cols);
            } else if (is_ident_word(t, pos, "UNIQUE")) {
                ++pos;
                PELMORA_TRY(cols, parse_ident_list(t, pos));
                ct.unique_constraints.push_back(std::move(cols));
            } else if (is_ident_word(t, pos, "CHECK")) {
                ++pos;
                PELMORA_TRY(text, check_text(t, pos));
                // cname is copied, not moved, and is empty for an unnamed constraint.
                ct.check_constraints.push_back(CheckConstraint{cname, std::move(text)});
            } else if (is_ident_word(t, pos, "FOREIGN")) {
                ++pos;
                PELMORA_CHECK(expect_token(t, pos, Token(Tok::Key)));
                PELMORA_TRY(cols, parse_ident_list(t, pos));
                // At table level the clause is mandatory, and parse_references_clause skips this
                // word without testing it, so the test has to happen here.
                if (!is_ident_word(t, pos, "REFERENCES")) return fail("Expected REFERENCES after FOREIGN KEY (...)");
                PELMORA_TRY(r, parse_references_clause(t, pos));
                ct.foreign_keys.push_back(TableForeignKey{cname, std::move(cols), std::move(r.table),
                                                          std::move(r.columns), r.on_delete, r.on_update});
            } else {
                // Reached only after CONSTRAINT and a name, since the unnamed forms were
                // recognised by their first word.
                return fail("Expected table constraint after CONSTRAINT, found " + opt_dbg(t, pos));
            }
        } else {
            PELMORA_TRY(col, parse_column_def(t, pos));
            ct.columns.push_back(std::move(col));
        }
        if (pos >= t.size() || !(t[pos].is(Tok::Comma) || t[pos].is(Tok::CloseParen)))
            return fail("Expected ',' or ')' in CREATE TABLE");
        // The check above guarantees a comma or ")" here. Both are consumed; a comma starts
        // another pass, so a definition must follow it.
        if (t[pos++].is(Tok::CloseParen)) break;
    }
    // A one-column "PRIMARY KEY (ID)" also sets the flag on the column, as if it had been declared
    // inline; the name matches in any ASCII case, so a column id qualifies. Composite keys stay in
    // primary_key_columns alone, because flagging each column would suggest that each is a key by
    // itself.
    if (ct.primary_key_columns.size() == 1) {
        for (ColumnDef& c : ct.columns)
            if (ascii_ieq(c.name, ct.primary_key_columns[0])) {
                c.primary_key = true;
                break;
            }
    }
    if (at(t, pos, Tok::With)) {
        ++pos;
        // WITH at the very end is an incomplete statement, not a harmless extra word.
        if (pos >= t.size()) return fail("Unexpected end of input, expected " + dbg(Token(Tok::OpenParen)));
        if (at(t, pos, Tok::OpenParen)) {
            ++pos;
            while (true) {
                if (pos >= t.size()) return fail("Unexpected end of input, expected " + dbg(Token(Tok::CloseParen)));
                PELMORA_TRY(key, expect_identifier(t, pos));
                // The equals sign is optional, so "temporal ON" reads like "temporal = ON".
                if (at(t, pos, Tok::Equals)) ++pos;
                // The value may also be the keyword ON or the integer 1, which the name rule
                // alone would refuse.
                std::string value;
                if (at(t, pos, Tok::On)) value = "ON", ++pos;
                else if (at(t, pos, Tok::IntLit)) value = std::to_string(t[pos++].int_value());
                else {
                    PELMORA_TRY(v, expect_identifier(t, pos));
                    value = std::move(v);
                }
                // Upper-casing lets true, on and 1 be compared in any case: "WITH (temporal = on)"
                // turns versioning on. Another value leaves the flag untouched, and unrecognised
                // keys are read and ignored.
                std::string up = ascii_upper(value);
                if ((ascii_ieq(key, "temporal") || ascii_ieq(key, "system_versioning")) &&
                    (up == "TRUE" || up == "ON" || up == "1"))
                    ct.system_versioning = true;
                if (pos >= t.size()) return fail("Unexpected end of input, expected " + dbg(Token(Tok::CloseParen)));
                if (t[pos].is(Tok::Comma)) {
                    ++pos;
                    continue;
                }
                if (t[pos].is(Tok::CloseParen)) ++pos;
                break;
            }
        }
    }
    return Statement(std::move(ct));
}

// Builds an ordinary CreateTable statement with fts_config filled in, so a full-text table travels
// in the same statement type as a regular one.
DbResult<Statement> parse_create_virtual_table(Tokens t, size_t& pos) {
    ++pos;
    if (!is_ident_word(t, pos, "VIRTUAL")) return fail("Expected VIRTUAL");
    ++pos;
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::Table)));
    stmt::CreateTable ct;
    if (at(t, pos, Tok::If)) {
        ++pos;
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::Not)));
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::Exists)));
        ct.if_not_exists = true;
    }
    PELMORA_TRY(name, expect_identifier(t, pos));
    ct.name = std::move(name);
    if (!is_ident_word(t, pos, "USING")) return fail("Expected USING module in CREATE VIRTUAL TABLE");
    ++pos;
    PELMORA_TRY(module, expect_identifier(t, pos));
    // The module name is compared in any ASCII case, and fts5 is the one accepted.
    if (!ascii_ieq(module, "fts5")) return fail("Unsupported virtual table module '" + module + "' (supported: fts5)");
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::OpenParen)));
    FtsTableConfig cfg;
    while (true) {
        if (pos >= t.size()) return fail("Unexpected end of input, expected " + dbg(Token(Tok::CloseParen)));
        // The ")" is left in place for the check after the loop. Because this test runs at the
        // start of each pass, a trailing comma as in "fts5(a,)" is accepted, and an empty list
        // gets as far as the column check.
        if (t[pos].is(Tok::CloseParen)) break;
        PELMORA_TRY(item, expect_identifier(t, pos));
        // tokenize is reserved as an option in any ASCII case, so it can't name a column. The
        // value may be a bare word or a quoted string, and a repeated option overwrites the
        // earlier one.
        if (ascii_ieq(item, "tokenize")) {
            if (at(t, pos, Tok::Equals)) ++pos;
            PELMORA_TRY(v, next_token(t, pos));
            if (!v->is(Tok::Ident) && !v->is(Tok::StringLit))
                return fail("Expected tokenizer name after tokenize=, got " + dbg(*v));
            cfg.tokenizer = v->text();
        } else {
            cfg.columns.push_back(std::move(item));
        }
        if (at(t, pos, Tok::Comma)) {
            ++pos;
            continue;
        }
        // Goes back to the top, where the same ")" ends the loop without being consumed.
        if (at(t, pos, Tok::CloseParen)) continue;
        return fail("Expected ',' or ')' in CREATE VIRTUAL TABLE ... USING fts5(...)");
    }
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
    // Options don't count as columns, so a list holding just a tokenize setting is refused here.
    if (cfg.columns.empty()) return fail("FTS5 virtual table must specify at least one column");
    // Each full-text column is also declared as a plain Text column, in the same order. This has
    // to run before cfg is moved into the statement below, as it reads cfg.columns.
    for (const auto& n : cfg.columns) {
        ColumnDef c;
        c.name = n;
        c.data_type.kind = DataType::Kind::Text;
        ct.columns.push_back(std::move(c));
    }
    ct.fts_config = std::move(cfg);
    return Statement(std::move(ct));
}

}  // namespace pelmora
