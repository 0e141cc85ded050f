// Expressions and conditions read once for a whole scan over one table's rows.
//
// The text evaluators read an expression from its text for every row. A scan that tests
// the same condition or computes the same SET expression for every stored row can take
// the same reading once: the forms below are recognised with the evaluator's own steps
// (literal, infix split, unary minus, CASE, registry call, column by the row's name rule),
// and evaluated over the decoded value list with the evaluator's own operators and
// functions, so each row gets the very value the text evaluator would give it. Any text
// outside these forms (IIF, CAST, PEL_ and vector calls, JSON references, unknown names,
// subqueries, a CASE whose WHEN text does not read as a condition) is refused, and the
// caller keeps the text evaluator.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pelmora/expressions/condition_tree.h"
#include "pelmora/state/row.h"
#include "pelmora/functions/function_registry.h"

namespace pelmora {

class CompiledExpression {
public:
    // eval_operand's reading of `text` over rows named `names`; none when refused.
    [[nodiscard]] static std::optional<CompiledExpression> operand(std::string_view text, const ColumnNames& names,
                                                                   const FunctionRegistry* registry);
    // eval_expression's reading (a SET or select item text that is an expression form).
    [[nodiscard]] static std::optional<CompiledExpression> expression(std::string_view text,
                                                                      const ColumnNames& names,
                                                                      const FunctionRegistry* registry);

    // `values` holds one value per name (padded with NULL).
    [[nodiscard]] DbResult<Value> eval(std::span<const Value> values) const;
    // eval's value into `out`, whose storage a text result reuses. `out` must not be one of
    // `values`.
    [[nodiscard]] DbResult<void> eval_into(std::span<const Value> values, Value& out) const;
    // For a row whose column i holds the Text texts[i] (none: no Text there), the two pieces
    // whose concatenation is the Text eval gives, where the expression joins two texts or cuts
    // one (SUBSTR with literal bounds) straight from the row: a Text column or literal, or
    // such a cut of one. False for any other form or row, and the caller evaluates.
    [[nodiscard]] bool text_pieces_of(std::span<const std::optional<std::string_view>> texts, std::string_view& first,
                                      std::string_view& second) const;
    // Marks the columns the expression reads.
    void mark_columns(std::vector<bool>& mask) const;

    struct Node;

private:
    [[nodiscard]] static std::optional<CompiledExpression> of(std::shared_ptr<const Node> root);
    std::shared_ptr<const Node> root_;
};

// A condition over one table's rows, tested as eval_condition tests the row those values
// make; none when a part of it is refused.
class CompiledCondition {
public:
    [[nodiscard]] static std::optional<CompiledCondition> compile(const ConditionTree& c, const ColumnNames& names,
                                                                  const FunctionRegistry* registry);
    [[nodiscard]] bool test(std::span<const Value> values) const;
    void mark_columns(std::vector<bool>& mask) const;

    struct Node;

private:
    std::shared_ptr<const Node> root_;
};

}  // namespace pelmora
