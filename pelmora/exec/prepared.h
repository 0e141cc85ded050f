// PreparedStatement: a statement text lexed once, run any number of times with
// parameters bound into a copy of its tokens (values become literal tokens, never text).
//
// It holds a copy of the handle, so the database's parts stay alive as long as it does.
// It takes no lock between calls and shares nothing with the insert-plan cache.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "pelmora/exec/database.h"
#include "pelmora/sql/token.h"

namespace pelmora {

class PreparedStatement {
public:
    // Rows of the statement. Without placeholders the statement parsed at prepare time
    // runs and the parameters are not looked at; a text that did not parse reports its
    // parse error on every call.
    [[nodiscard]] DbResult<std::vector<Row>> query(std::span<const Value> params);

private:
    friend class Database;
    PreparedStatement(Database db, std::vector<Token> tokens, std::optional<Statement> statement)
        : db_(std::move(db)), tokens_(std::move(tokens)), statement_(std::move(statement)) {}

    Database db_;
    std::vector<Token> tokens_;
    std::optional<Statement> statement_;
};

}  // namespace pelmora
