/*
 * Matches a token list against the INSERT template in one pass from left to right, consuming a
 * token only when its kind is the expected one. The first departure gives no plan.
 */
#include "pelmora/database/insert_plan.h"

namespace pelmora {

std::optional<InsertPlan> match_insert_template(std::span<const Token> t) {
    size_t pos = 0;
    auto at = [&](Tok k) { return pos < t.size() && t[pos].is(k); };
    auto take = [&](Tok k) {
        if (!at(k)) return false;
        ++pos;
        return true;
    };
    InsertPlan plan;
    if (!take(Tok::Insert) || !take(Tok::Into) || !at(Tok::Ident)) return std::nullopt;
    plan.table = t[pos++].text();
    if (take(Tok::OpenParen)) {
        std::vector<std::string> columns;
        do {
            if (!at(Tok::Ident)) return std::nullopt;
            columns.push_back(t[pos++].text());
        } while (take(Tok::Comma));
        if (!take(Tok::CloseParen)) return std::nullopt;
        plan.columns = std::move(columns);
    }
    if (!take(Tok::Values) || !take(Tok::OpenParen)) return std::nullopt;
    do {
        if (!take(Tok::QuestionMark)) return std::nullopt;
        ++plan.placeholder_count;
        if (at(Tok::IntLit)) {
            const int64_t n = t[pos++].int_value();
            // The count already includes this placeholder, so (?, ?2) matches while (?2, ?1) fails
            // at its first entry.
            if (n < 0 || static_cast<uint64_t>(n) != plan.placeholder_count) return std::nullopt;
        }
    } while (take(Tok::Comma));
    if (!take(Tok::CloseParen)) return std::nullopt;
    (void)take(Tok::Semicolon);
    // Leftover tokens, such as a second row of values, mean the text is not the plain shape.
    if (pos != t.size()) return std::nullopt;
    return plan;
}

}  // namespace pelmora
