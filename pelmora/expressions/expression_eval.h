// Expression evaluation from SQL text against one row.
//
// Expressions travel through the executor as text: the evaluator scans the text, recognises
// one form (an infix operation, a unary minus, CASE, IIF, CAST, a PEL_ or VECTOR_ function,
// a registry function), cuts it into parts by byte positions and evaluates the parts again
// from text. Nothing is parsed ahead except the conditions of CASE WHEN and IIF.
//
// eval_expression answers none for text that is none of these forms; eval_operand then
// reads it as a literal, a column or JSON reference, or its own text. Arithmetic never
// fails: NULL or non-numeric operands and division by zero give NULL, an Integer overflow
// gives a Real. Nesting is capped at kMaxExpressionDepth levels.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/expressions/condition_tree.h"
#include "pelmora/state/row.h"
#include "pelmora/functions/function_registry.h"
#include "pelmora/sql/value.h"

namespace pelmora {

inline constexpr int kMaxExpressionDepth = 200;

// The one built-in registry that calls without a registry of their own share.
[[nodiscard]] const FunctionRegistry& builtin_function_registry();

[[nodiscard]] DbResult<std::optional<Value>> eval_expression(const Row& row, std::string_view text,
                                                             const FunctionRegistry* registry);
[[nodiscard]] DbResult<Value> eval_operand(const Row& row, std::string_view text, const FunctionRegistry* registry);

[[nodiscard]] std::optional<double> value_as_f64(const Value& v);
void value_concat_text(const Value& v, std::string& out);
[[nodiscard]] std::optional<Value> value_or_column_lookup(std::optional<Value> given, const Row& row,
                                                          std::string_view name);

// The infix table: op is one of + - * / % and '|' for "||".
[[nodiscard]] Value apply_infix(char op, const Value& a, const Value& b);
// Unary minus by the same table: Integer negated (INT64_MIN becomes a Real), numbers and
// numeric texts as a negated Real, anything else NULL.
[[nodiscard]] Value negate_value(const Value& v);

[[nodiscard]] bool value_truthy(const Value& v);

// A quoted text read as the lexer reads a string literal (doubled quotes, backslash
// escapes), only when its opening quote closes at the last byte. A lone quote is itself.
[[nodiscard]] std::optional<std::string> read_quoted_literal(std::string_view text);
// An optional sign and digits within the i64 range.
[[nodiscard]] std::optional<int64_t> read_integer_literal(std::string_view text);

namespace exec_detail {
// Depth bookkeeping shared by the evaluator's translation units.
struct DepthGuard {
    DepthGuard();
    ~DepthGuard();
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    [[nodiscard]] bool too_deep() const;
};
[[nodiscard]] DbError nesting_error();
// CASE ... END cut into its texts: the operand (empty for the searched form), each WHEN's
// condition and THEN's result, and the ELSE result. None when the text is no complete CASE.
// An arm whose keywords stand out of order ends the arms: `malformed` is set, and an
// evaluation that gets that far has no CASE value.
struct CaseArm {
    std::string_view condition, result;
};
struct CaseForm {
    std::string_view operand;
    std::vector<CaseArm> arms;
    bool malformed = false;
    std::optional<std::string_view> else_result;
};
[[nodiscard]] std::optional<CaseForm> read_case_form(std::string_view text);
// A searched CASE's WHEN text as the condition it evaluates; none when evaluating it fails
// or gives no CASE value instead.
[[nodiscard]] std::optional<ConditionTree> case_condition(std::string_view text);
// The forms tried after the infix split: CASE, IIF, CAST, special and registry calls.
[[nodiscard]] DbResult<std::optional<Value>> eval_call_forms(const Row& row, std::string_view text,
                                                             const FunctionRegistry* registry);
// The top-level infix operator eval_expression splits a text at (op 0: none).
struct InfixSplit {
    size_t pos = 0;
    size_t len = 0;
    char op = 0;
};
[[nodiscard]] InfixSplit infix_split(std::string_view text);
// Whether eval_operand tries a text as a decimal number.
[[nodiscard]] bool looks_numeric_start(std::string_view text);
}  // namespace exec_detail

}  // namespace pelmora
