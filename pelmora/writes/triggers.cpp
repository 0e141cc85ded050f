// Triggers: WHEN conditions over the row images, OLD/NEW put into the body as literal
// tokens (values never pass through SQL text), the body run statement by statement; a
// definition is checked at CREATE TRIGGER by parsing its body over a sample row.
#include <fmt/format.h>

#include "pelmora/expressions/condition_eval.h"
#include "pelmora/query/condition_subqueries.h"
#include "pelmora/expressions/condition_tree.h"
#include "pelmora/state/executor.h"
#include "pelmora/expressions/literal_conversion.h"
#include "pelmora/writes/row_writes.h"
#include "pelmora/query/select_subqueries.h"
#include "pelmora/state/statement_kinds.h"
#include "pelmora/sql/lexer.h"
#include "pelmora/sql/parser.h"

namespace pelmora {

namespace {

inline constexpr uint32_t kMaxTriggerDepth = 15;

struct DepthHold {
    explicit DepthHold(uint32_t& d) : depth(d) { ++depth; }
    ~DepthHold() { --depth; }
    DepthHold(const DepthHold&) = delete;
    DepthHold& operator=(const DepthHold&) = delete;
    uint32_t& depth;
};

// One literal token per value, negative numbers included, so a substituted value is
// exactly one operand wherever it lands.
Token literal_token(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return Token(Tok::Null);
        case Value::Kind::Integer: return Token::int_lit(v.as_integer());
        case Value::Kind::Real: return Token::float_lit(v.as_real());
        case Value::Kind::Text: return Token::string_lit(v.as_text());
        case Value::Kind::Blob: return Token::blob_lit(v.as_blob());
        case Value::Kind::Vector: return Token::vector_lit(v.as_vector());
    }
    return Token(Tok::Null);
}

bool is_word(const Token& t, std::string_view word) {
    return t.is(Tok::Ident) && t.text().size() == word.size() && ascii_name_eq(t.text(), word);
}

std::vector<Token> substitute_row_refs(const std::vector<Token>& toks, const Row* old_row, const Row* new_row) {
    std::vector<Token> out;
    out.reserve(toks.size());
    for (size_t i = 0; i < toks.size();) {
        if (i + 2 < toks.size() && toks[i + 1].is(Tok::Dot) && (is_word(toks[i], "old") || is_word(toks[i], "new"))) {
            const Row* row = is_word(toks[i], "old") ? old_row : new_row;
            // The column may be spelled like a keyword (NEW.key): the parser's identifier rule.
            std::optional<std::string> name;
            if (row) {
                size_t at = 0;
                if (auto n = expect_identifier(std::span<const Token>(&toks[i + 2], 1), at)) name = std::move(*n);
            }
            if (name) {
                const std::string& col = *name;
                const Value* found = nullptr;
                for (size_t c = 0; c < row->names().size() && c < row->values.size(); ++c) {
                    if (ascii_name_eq(row->names()[c], col)) {
                        found = &row->values[c];
                        break;
                    }
                }
                out.push_back(found ? literal_token(*found) : Token(Tok::Null));
                i += 3;
                continue;
            }
        }
        out.push_back(toks[i].clone());
        ++i;
    }
    return out;
}

std::vector<std::vector<Token>> split_statements(std::vector<Token> toks) {
    std::vector<std::vector<Token>> out;
    std::vector<Token> cur;
    int depth = 0;
    for (Token& t : toks) {
        if (t.is(Tok::OpenParen)) ++depth;
        else if (t.is(Tok::CloseParen) && depth > 0) --depth;
        if (t.is(Tok::Semicolon) && depth == 0) {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
            depth = 0;
            continue;
        }
        cur.push_back(std::move(t));
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// NEW.{} and OLD.{} first, the bare names (NEW values, OLD ones without a NEW row) last:
// a row lookup also matches a qualified name by its part after the dot, so a bare name
// ahead of them would answer OLD.x with the NEW value.
Row when_row(const Row* old_row, const Row* new_row) {
    std::vector<std::string> names;
    std::vector<Value> values;
    auto add = [&](const Row* row, const char* prefix) {
        if (!row) return;
        for (size_t i = 0; i < row->names().size() && i < row->values.size(); ++i) {
            names.push_back(prefix + row->names()[i]);
            values.push_back(row->values[i]);
        }
    };
    add(new_row, "NEW.");
    add(old_row, "OLD.");
    add(new_row ? new_row : old_row, "");
    return Row(std::move(names), std::move(values));
}

DbResult<bool> when_holds(EngineState& state, Pager& pager, const TriggerDef& trigger, const Row* old_row, const Row* new_row) {
    auto toks = tokenize_sql(*trigger.when_sql);
    if (!toks) return std::unexpected(toks.error());
    size_t pos = 0;
    auto where = parse_condition(*toks, pos);
    if (!where) return std::unexpected(where.error());
    if (pos < toks->size())
        return std::unexpected(
            DbError::sql_syntax("Unexpected token in trigger WHEN clause: " + (*toks)[pos].debug()));
    // Its subqueries run now, on their own: the trigger's row is no outer query of theirs.
    auto cond = materialize_expr_subqueries(state, pager, *where, {});
    if (!cond) return std::unexpected(cond.error());
    if (const TableDef* t = state.catalog.get_table(trigger.table)) {
        convert_condition_literals(*cond, *t);
        // NEW.price and OLD.price name the table's columns too.
        TableDef image;
        image.columns = t->columns;
        for (const char* prefix : {"NEW", "OLD"}) {
            image.name = prefix;
            convert_condition_literals(*cond, image);
        }
    }
    return eval_condition(when_row(old_row, new_row), *cond, nullptr);
}

// A body statement's RAISE: the statement itself, or a SELECT whose item is the RAISE
// call, which raises when the SELECT gives a row (SELECT RAISE(ABORT, 'no') WHERE ...).
// Nested deeper (inside CASE, say) the call would read as an unknown name: refused.
struct BodyRaise {
    stmt::Raise raise;
    std::optional<Statement> guard;  // the SELECT that must give a row
};

bool names_raise(const std::vector<Token>& toks) {
    for (size_t i = 0; i + 1 < toks.size(); ++i)
        if (is_word(toks[i], "raise") && toks[i + 1].is(Tok::OpenParen)) return true;
    return false;
}

DbResult<std::optional<BodyRaise>> body_raise(const Statement& st) {
    if (st.is<stmt::Raise>()) return BodyRaise{st.as<stmt::Raise>(), std::nullopt};
    const auto* select = std::get_if<stmt::Select>(&st.v);
    if (!select) return std::nullopt;
    for (const std::string& item : select->columns) {
        auto toks = tokenize_sql(item);
        if (!toks || !names_raise(*toks)) continue;
        auto parsed = parse_statement(*toks);
        if (!parsed || !parsed->is<stmt::Raise>() || select->columns.size() != 1)
            return std::unexpected(DbError::sql_syntax(
                "RAISE() in a trigger body must be a statement or the only item of a SELECT"));
        stmt::Select guard = *select;
        guard.columns = {"1"};
        guard.limit = 1;
        return BodyRaise{parsed->as<stmt::Raise>(), Statement(std::move(guard))};
    }
    return std::nullopt;
}

// The statements of a body with OLD and NEW bound to the rows.
DbResult<std::vector<Statement>> body_statements(const TriggerDef& trigger, const Row* old_row, const Row* new_row) {
    auto toks = tokenize_sql(trigger.body_sql);
    if (!toks) return std::unexpected(toks.error());
    std::vector<Statement> out;
    for (auto& piece : split_statements(substitute_row_refs(*toks, old_row, new_row))) {
        auto st = parse_statement(piece);
        if (!st) return std::unexpected(st.error());
        out.push_back(std::move(*st));
    }
    return out;
}

// A value of the column's kind, standing in for a row's value when a body is checked.
Value sample_value(const ColumnDef& c) {
    switch (c.data_type.kind) {
        case DataType::Kind::Integer: return Value::integer(0);
        case DataType::Kind::Real: return Value::real(0.0);
        case DataType::Kind::Text: return Value::text("");
        case DataType::Kind::Blob: return Value::blob({});
        case DataType::Kind::Vector: return Value::vector(std::vector<float>(c.data_type.dims, 0.0f));
    }
    return Value::null();
}

}  // namespace

DbResult<void> check_trigger_definition(const TableDef& table, const TriggerDef& trigger) {
    std::vector<std::string> names;
    std::vector<Value> values;
    for (const ColumnDef& c : table.columns) {
        names.push_back(c.name);
        values.push_back(sample_value(c));
    }
    const Row sample(std::move(names), std::move(values));
    const Row* old_row = trigger.event == TriggerEvent::Insert ? nullptr : &sample;
    const Row* new_row = trigger.event == TriggerEvent::Delete ? nullptr : &sample;
    if (trigger.when_sql) {
        auto toks = tokenize_sql(*trigger.when_sql);
        if (!toks) return std::unexpected(toks.error());
        size_t pos = 0;
        if (auto where = parse_condition(*toks, pos); !where) return std::unexpected(where.error());
    }
    auto statements = body_statements(trigger, old_row, new_row);
    if (!statements) return std::unexpected(statements.error());
    for (const Statement& st : *statements)
        if (auto r = body_raise(st); !r) return std::unexpected(r.error());
    return {};
}

DbResult<bool> fire_triggers(EngineState& state, Pager& pager, std::string_view table, TriggerTiming timing,
                             TriggerEvent event, const Row* old_row, const Row* new_row) {
    if (!state.catalog.table_has_triggers(table)) return true;
    std::vector<TriggerDef> triggers = state.catalog.triggers_for(table, timing, event);
    if (triggers.empty()) return true;
    if (state.trigger_depth > kMaxTriggerDepth)
        return std::unexpected(DbError::constraint("Trigger recursion depth limit exceeded"));
    DepthHold hold(state.trigger_depth);
    for (const TriggerDef& trigger : triggers) {
        if (trigger.when_sql) {
            auto holds = when_holds(state, pager, trigger, old_row, new_row);
            if (!holds) return std::unexpected(holds.error());
            if (!*holds) continue;
        }
        auto statements = body_statements(trigger, old_row, new_row);
        if (!statements) return std::unexpected(statements.error());
        for (Statement& st : *statements) {
            auto raise = body_raise(st);
            if (!raise) return std::unexpected(raise.error());
            if (*raise) {
                if (auto& guard = (*raise)->guard) {
                    auto rows = query(state, pager, std::move(*guard));
                    if (!rows) return std::unexpected(rows.error());
                    if (rows->empty()) continue;
                }
                const stmt::Raise& r = (*raise)->raise;
                if (r.action.size() == 6 && ascii_name_eq(r.action, "IGNORE")) return false;
                return std::unexpected(DbError::constraint(
                    fmt::format("Trigger '{}' RAISE({}): {}", trigger.name, r.action, r.message)));
            }
            // A SELECT in a body runs for what it reads (its subqueries, its errors); its
            // rows go nowhere.
            if (returns_rows(st)) {
                if (auto rows = query(state, pager, std::move(st)); !rows) return std::unexpected(rows.error());
                continue;
            }
            auto done = execute(state, pager, std::move(st));
            if (!done) return std::unexpected(done.error());
        }
    }
    return true;
}

}  // namespace pelmora
