// The SQL parser: token list in, Statement (or WhereExpr, or expression text) out.
//
// Every reader takes the statement's tokens and a caller-owned position (index of the next
// unread token), advances it over what it consumes and returns an owned result or a
// DbError SqlSyntax. A failure abandons the whole statement; callers never read the
// position after an error. The parser is pure: any number of threads may parse at once.
// Nesting is bounded at kMaxParseDepth levels; each parenthesis, subquery, CASE and
// nested statement counts one level.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/sql/statement.h"
#include "pelmora/sql/token.h"

namespace pelmora {

using Tokens = std::span<const Token>;

inline constexpr int kMaxParseDepth = 200;
// AND/OR chains and set operations build left-nested trees; their length is bounded too.
inline constexpr size_t kMaxChainTerms = 2000;

// --- Token readers ---
[[nodiscard]] DbResult<const Token*> expect_token(Tokens t, size_t& pos, const Token& expected);
[[nodiscard]] DbResult<const Token*> peek_token(Tokens t, size_t pos);
[[nodiscard]] DbResult<const Token*> next_token(Tokens t, size_t& pos);
[[nodiscard]] DbResult<std::string> expect_identifier(Tokens t, size_t& pos);
// The name a keyword token stands for where a name may stand ("key", "count", "row_number"
// for the 38 such keywords); null for every other token kind.
[[nodiscard]] const char* keyword_name(Tok k);
[[nodiscard]] bool is_ident_word(Tokens t, size_t pos, std::string_view word);
[[nodiscard]] DbResult<std::string> parse_dotted_name(Tokens t, size_t& pos);
[[nodiscard]] DbResult<std::string> parse_qualified_name(Tokens t, size_t& pos);
[[nodiscard]] DbResult<Value> parse_literal_value(Tokens t, size_t& pos);
[[nodiscard]] DbResult<DefaultValue> parse_default_value(Tokens t, size_t& pos);
// Span [first, close) of the tokens inside a parenthesis; position after the ")".
[[nodiscard]] DbResult<std::pair<size_t, size_t>> skip_parenthesized(Tokens t, size_t& pos);
[[nodiscard]] DbResult<std::pair<size_t, size_t>> paren_token_range(Tokens t, size_t& pos);
[[nodiscard]] std::string i64_to_text(int64_t v);

// --- Expressions (texts) ---
[[nodiscard]] DbResult<std::string> parse_expression(Tokens t, size_t& pos);
[[nodiscard]] DbResult<std::string> parse_primary(Tokens t, size_t& pos);
[[nodiscard]] DbResult<std::string> parse_case(Tokens t, size_t& pos);
[[nodiscard]] DbResult<std::string> parse_select_item(Tokens t, size_t& pos);
[[nodiscard]] DbResult<std::optional<TextList>> parse_returning(Tokens t, size_t& pos);
[[nodiscard]] DbResult<std::string> parse_window_spec(Tokens t, size_t& pos);

// --- Conditions ---
[[nodiscard]] DbResult<WhereExpr> parse_condition(Tokens t, size_t& pos);
[[nodiscard]] DbResult<WhereExpr> parse_and_condition(Tokens t, size_t& pos);
[[nodiscard]] DbResult<WhereExpr> parse_comparison(Tokens t, size_t& pos);
[[nodiscard]] DbResult<CompareOp> parse_compare_op(Tokens t, size_t& pos, bool negated);
[[nodiscard]] DbError trigger_body_end_error();
[[nodiscard]] DbError scalar_subquery_operator_error();

// --- Statements ---
[[nodiscard]] DbResult<Statement> parse_compound_select(Tokens t, size_t& pos);
[[nodiscard]] DbResult<Statement> parse_select(Tokens t, size_t& pos);
[[nodiscard]] DbResult<Statement> parse_insert(Tokens t, size_t& pos);
[[nodiscard]] DbResult<Statement> parse_update(Tokens t, size_t& pos);
[[nodiscard]] DbResult<Statement> parse_delete(Tokens t, size_t& pos);
[[nodiscard]] DbResult<Statement> parse_raise(Tokens t, size_t& pos);
[[nodiscard]] DbResult<ColumnDef> parse_column_def(Tokens t, size_t& pos);
[[nodiscard]] DbResult<ForeignKeyAction> parse_referential_action(Tokens t, size_t& pos);
[[nodiscard]] DbResult<Statement> parse_create_table(Tokens t, size_t& pos);
[[nodiscard]] DbResult<Statement> parse_create_virtual_table(Tokens t, size_t& pos);
[[nodiscard]] bool is_external_scan_function(std::string_view name);
[[nodiscard]] DbResult<Statement> parse_external_scan(Tokens t, size_t& pos);

// Parses exactly one statement (trailing semicolons allowed).
[[nodiscard]] DbResult<Statement> parse_statement(Tokens t);
// tokenize_sql then parse_statement.
[[nodiscard]] DbResult<Statement> parse_sql(std::string_view sql);

// Replaces each "?" by the literal token of the next value; a value is always exactly one
// literal token, so binding never changes the statement's structure. "?N" (the lexer's "?"
// then an integer) is the Nth parameter and must stand Nth, else SqlSyntax.
[[nodiscard]] DbResult<std::vector<Token>> bind_parameters(std::span<const Token> toks, std::span<const Value> values);

// (found, byte index) of the last " as " outside quotes and parentheses.
[[nodiscard]] std::pair<bool, size_t> find_top_level_as(std::string_view text);

}  // namespace pelmora
