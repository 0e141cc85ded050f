// SQL lexer and the two token renderers.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/sql/token.h"

namespace pelmora {

// Lexes an SQL text into tokens (no end marker); empty for blank text or comments only.
// Fails with SqlSyntax: unexpected character, unterminated string, invalid number.
[[nodiscard]] DbResult<std::vector<Token>> tokenize_sql(std::string_view sql);

// A quoted literal's body as the lexer reads it, from `pos` (just after the opening `quote`)
// through the closing quote: doubled quotes and the escapes \0 \\ \n \r \t and backslash-quote;
// any other backslash stays. `pos` ends after the closing quote; false when the text ends first.
[[nodiscard]] bool read_quoted_body(std::string_view text, size_t& pos, char quote, std::string& out);

// Keyword kind of an upper-cased word form (synonyms included), or Tok::Ident.
[[nodiscard]] Tok keyword_for_upper(std::string_view upper);

// Canonical text for stored definitions: canonical keywords, one space between tokens
// except before ) ] , ; . and after ( [ . — the output is part of the stored format.
[[nodiscard]] std::string render_tokens_canonical(std::span<const Token> toks);

// Expression text: like the canonical text, but a function name is joined to its "(".
[[nodiscard]] std::string tokens_to_text(std::span<const Token> toks);

}  // namespace pelmora
