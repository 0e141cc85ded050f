// PreparedStatement: a statement text lexed once, run any number of times with
// parameters bound into a copy of its tokens (values become literal tokens, never text).
//
// It holds a copy of the handle, so the database's parts stay alive as long as it does.
// It takes no lock between calls and shares nothing with the insert-plan cache.
//
// Binding and parsing give the same statement for every call whose values have the same
// kinds, apart from those values, when each value lands as a literal of the top SELECT's
// WHERE. The second call with a list of kinds therefore learns its shape (one more parse),
// and later calls with those kinds put their values into a copy of that statement instead
// of binding and parsing. A shape is kept only when putting the learning call's values into
// it gives exactly the statement its own parse gave. A statement run once learns nothing.
// Copies share what was learned; calls may overlap (the shapes are behind a mutex).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "pelmora/database/database.h"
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
    struct Learned {
        std::mutex mutex;
        std::vector<std::shared_ptr<const Shape>> shapes;  // guarded by mutex
        std::vector<std::vector<Value::Kind>> seen;        // met once, not learned; guarded by mutex
    };

    [[nodiscard]] std::shared_ptr<const Shape> shape_for(std::span<const Value> params) const;
    // The shape's statement with `params` put into its slots.
    [[nodiscard]] static Statement filled(const Shape& shape, std::span<const Value> params);
    // Notes a call that bound and parsed to `parsed`; learns the shape of its kinds the
    // second time they come.
    void learn(std::span<const Value> params, const Statement& parsed);
    [[nodiscard]] std::shared_ptr<const Shape> shape_of(std::span<const Value> params, const Statement& parsed) const;

    Database db_;
    std::vector<Token> tokens_;
    std::optional<Statement> statement_;
    size_t placeholders_ = 0;
    std::shared_ptr<Learned> learned_ = std::make_shared<Learned>();
};

}  // namespace pelmora
