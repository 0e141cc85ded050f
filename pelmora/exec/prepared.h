// PreparedStatement: a statement text lexed once, run any number of times with
// parameters bound into a copy of its tokens (values become literal tokens, never text).
//
// It holds a copy of the handle, so the database's parts stay alive as long as it does.
// It takes no lock between calls and shares nothing with the insert-plan cache.
//
// Binding and parsing give the same statement for every call whose values have the same
// kinds, apart from those values, when each value lands as a literal of the top SELECT's
// WHERE: parsing is then done once per list of kinds (a shape), and later calls put their
// values into a copy of that statement. A shape is kept only when putting the first call's
// values into it gives exactly the statement its own parse gave.
#pragma once

#include <cstdint>
#include <memory>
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

    // The statement a call with `params` runs, from its shape when one is kept (for tests:
    // it must equal what binding and parsing give). None when no shape serves them.
    [[nodiscard]] std::optional<Statement> shaped_statement(std::span<const Value> params) const;

private:
    friend class Database;
    PreparedStatement(Database db, std::vector<Token> tokens, std::optional<Statement> statement);

    // Where parameter `param` sits: a path of left (0) / right (1) steps through the AND
    // and OR nodes of the WHERE, then for an IN list the position of the value.
    struct Slot {
        size_t param = 0;
        std::vector<uint32_t> path;
    };
    struct Shape {
        std::vector<Value::Kind> kinds;
        std::optional<Statement> statement;  // none: calls with these kinds bind and parse
        std::vector<Slot> slots;
    };
    static constexpr size_t kMaxShapes = 4;

    [[nodiscard]] const Shape* shape_for(std::span<const Value> params) const;
    // The shape's statement with `params` put into its slots.
    [[nodiscard]] static Statement filled(const Shape& shape, std::span<const Value> params);
    [[nodiscard]] DbResult<std::vector<Row>> bind_parse_and_run(std::span<const Value> params);

    Database db_;
    std::vector<Token> tokens_;
    std::optional<Statement> statement_;
    size_t placeholders_ = 0;
    std::vector<std::shared_ptr<const Shape>> shapes_;
};

}  // namespace pelmora
