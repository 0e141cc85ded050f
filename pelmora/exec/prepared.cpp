/*
 * Splits running a statement into work done once and work done per call. Preparing lexes the text
 * and, when it has no placeholders, parses it; each query then runs that statement, or binds
 * values to the tokens, parses and runs the result.
 */
#include "pelmora/exec/prepared.h"

#include <algorithm>

#include "pelmora/sql/lexer.h"
#include "pelmora/sql/parser.h"

namespace pelmora {

DbResult<PreparedStatement> Database::prepare(std::string_view sql) {
    auto tokens = tokenize_sql(sql);
    if (!tokens) return std::unexpected(tokens.error());
    std::optional<Statement> statement;
    const bool has_placeholder =
        std::any_of(tokens->begin(), tokens->end(), [](const Token& t) { return t.is(Tok::QuestionMark); });
    if (!has_placeholder && !tokens->empty()) {
        // A parse error is reported by every query, which parses again.
        if (auto parsed = parse_statement(*tokens)) statement = std::move(*parsed);
    }
    return PreparedStatement(*this, std::move(*tokens), std::move(statement));
}

DbResult<std::vector<Row>> PreparedStatement::query(std::span<const Value> params) {
    // The kept statement is copied into the call, so it remains whole for the next run.
    if (statement_) return db_.run_statement(*statement_);
    if (tokens_.empty()) return std::vector<Row>{};
    auto bound = bind_parameters(tokens_, params);
    if (!bound) return std::unexpected(bound.error());
    auto parsed = parse_statement(*bound);
    if (!parsed) return std::unexpected(parsed.error());
    return db_.run_statement(std::move(*parsed));
}

}  // namespace pelmora
