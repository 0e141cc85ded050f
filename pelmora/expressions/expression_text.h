// Text scanning of expression texts: the outer-parentheses rule and the split of call
// arguments. Expressions travel as SQL text and are cut into parts by byte positions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

// The text without every pair of parentheses that encloses all of it (trimmed, quotes
// respected): ((a + b)) gives a + b; (a)(b) and (a) + (b) stay.
[[nodiscard]] std::string_view strip_outer_parens(std::string_view text);

// Arguments of a call: split at commas outside quotes, parentheses, brackets and
// CASE ... END; each trimmed. An empty text has none; "a," gives two, the second empty.
[[nodiscard]] std::vector<std::string_view> split_call_args(std::string_view text);

// Trimmed, without one pair of matching outer quotes (single or double).
[[nodiscard]] std::string_view unquote_identifier(std::string_view text);

}  // namespace pelmora
