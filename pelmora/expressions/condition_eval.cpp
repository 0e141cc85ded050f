/*
 * Decides whether a row satisfies a condition, and supplies the comparison, LIKE, term match and
 * list tests behind that decision. The two-valued path walks a ConditionTree through a resolver
 * that turns each operand text into a value, either from a named row or from a value list by table
 * position. The three-valued path walks a WhereExpr over a named row and keeps Unknown apart from
 * False. Both paths hand their comparisons to compare_with_operator, which expects operands that
 * are already resolved. An operand that yields no value makes its test false on the first path and
 * Unknown on the second.
 */
#include "pelmora/expressions/condition_eval.h"

#include <cmath>
#include <cstring>
#include <unordered_set>

#include "pelmora/expressions/condition_helpers.h"
#include "pelmora/expressions/expression_eval.h"
#include "pelmora/state/text_scan.h"
#include "pelmora/expressions/value_helpers.h"
#include "pelmora/functions/numeric_text.h"
#include "pelmora/vector/bm25_index.h"
#include "platform/unicode.h"

namespace pelmora {

using exec_text::ieq;
using exec_text::trim;
using K = Value::Kind;

namespace {

bool is_ascii(std::string_view s) {
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        // Copying through memcpy lets the eight bytes start at any address; the mask then tests
        // the top bit of each byte at once.
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ull) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

// Matches in one forward pass, remembering only the latest '%' and the text position it has
// swallowed up to. Pattern a%c against abcc: 'b' fails against 'c', so the '%' takes 'b'; the
// first 'c' then ends the pattern too early, so the '%' takes that as well, and the last 'c'
// completes the match.
template <typename Seq, typename Eq>
bool like_generic(const Seq& p, const Seq& t, Eq eq) {
    size_t pi = 0, ti = 0;
    size_t star_p = SIZE_MAX, star_t = 0;
    while (ti < t.size()) {
        // Tested before equality, so that a '%' in the text cannot use up the pattern's wildcard
        // as if it were a plain character.
        if (pi < p.size() && p[pi] == '%') {
            star_p = pi++;
            star_t = ti;
        } else if (pi < p.size() && (p[pi] == '_' || eq(p[pi], t[ti]))) {
            ++pi;
            ++ti;
        } else if (star_p != SIZE_MAX) {
            // Resumes just after the '%' with one more text element given to it.
            pi = star_p + 1;
            ti = ++star_t;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '%') ++pi;
    // Pattern left over here still needs text that has run out, so empty text matches "%" but not
    // "_".
    return pi == p.size();
}

// Decoding to code points makes '_' stand for one character instead of one byte of a multi-byte
// sequence. Lowercasing comes first, so the later comparison can be plain equality.
std::u32string lower_code_points(std::string_view s) {
    std::string lower = platform::to_lower(s);
    std::u32string out;
    size_t p = 0;
    while (p < lower.size()) out.push_back(platform::decode_utf8(lower, p));
    return out;
}

// NaN is ruled out before the comparison, and the zero clause makes integer 0 equal to -0.0 as
// well as 0.0.
bool int_equals_real(int64_t i, double d) {
    return !std::isnan(d) && (compare_int_real(i, d) == 0 || (i == 0 && d == 0.0));
}

// Integer and Real can match each other by value; other kinds match only their own kind. A null on
// either side is never a member.
bool same_list_member(const Value& v, const Value& m) {
    switch (v.kind()) {
        case K::Integer:
            if (m.kind() == K::Integer) return m.as_integer() == v.as_integer();
            return m.kind() == K::Real && int_equals_real(v.as_integer(), m.as_real());
        case K::Real:
            if (m.kind() == K::Real) return m.as_real() == v.as_real();
            return m.kind() == K::Integer && int_equals_real(m.as_integer(), v.as_real());
        case K::Text: return m.kind() == K::Text && m.as_text() == v.as_text();
        case K::Blob: return m.kind() == K::Blob && m.as_blob() == v.as_blob();
        case K::Vector: {
            if (m.kind() != K::Vector) return false;
            const auto& a = v.as_vector();
            const auto& b = m.as_vector();
            if (a.size() != b.size()) return false;
            for (size_t i = 0; i < a.size(); ++i)
                if (!(a[i] == b[i])) return false;
            return true;
        }
        default: return false;
    }
}

bool list_has_null(const std::vector<Value>& list) {
    for (const auto& m : list)
        if (m.is_null()) return true;
    return false;
}

// A column text resolved against a named row; none when it cannot be.
std::optional<Value> resolve_named(const Row& row, std::string_view text, const FunctionRegistry* reg) {
    // Literals win over column names, so a text that reads as a quoted string or as TRUE is never
    // looked up in the row. Expression evaluation is the last resort.
    if (auto lit = condition_literal(text)) return lit;
    if (auto v = row_value_by_reference(row, text)) return v;
    auto e = eval_expression(row, text, reg);
    if (!e || !*e) return std::nullopt;
    return std::move(**e);
}

// Has no expression fallback: a text that is neither a literal nor a column of the table gives
// none.
std::optional<Value> resolve_positional(const std::vector<Value>& values, const TableDef& table, std::string_view text) {
    if (auto lit = condition_literal(text)) return lit;
    auto pos = resolve_table_column(table, text);
    if (!pos) return std::nullopt;
    // A value list shorter than the table's columns reads as NULL at the absent positions.
    return *pos < values.size() ? values[*pos] : Value::null();
}

// The result is only true or false, so an operand without a value fails its test whatever the
// operator, IS NULL and NOT IN included. The right side of And and Or is resolved only when the
// left side has not settled the answer.
template <typename Resolve>
bool eval_tree(const ConditionTree& c, Resolve&& resolve) {
    // And/Or chains are left-nested: walk the left spine iteratively.
    if (c.is<cond::And>()) {
        const auto& a = c.as<cond::And>();
        return eval_tree(*a.left, resolve) && eval_tree(*a.right, resolve);
    }
    if (c.is<cond::Or>()) {
        const auto& o = c.as<cond::Or>();
        return eval_tree(*o.left, resolve) || eval_tree(*o.right, resolve);
    }
    if (c.is<cond::Compare>()) {
        const auto& n = c.as<cond::Compare>();
        auto v = resolve(n.column);
        return v && compare_with_operator(*v, n.op, n.value);
    }
    if (c.is<cond::InList>()) {
        const auto& n = c.as<cond::InList>();
        auto v = resolve(n.column);
        if (!v || v->is_null()) return false;
        bool member = value_in_list(*v, n.values);
        // A null in the list leaves NOT IN undecided, which counts as false here: 3 NOT IN (1, 2)
        // holds, but 3 NOT IN (1, NULL) does not. A found member settles the plain form despite
        // nulls.
        return n.negated ? (!member && !list_has_null(n.values)) : member;
    }
    if (c.is<cond::InSet>()) {
        const auto& n = c.as<cond::InSet>();
        auto v = resolve(n.column);
        if (!v || v->is_null()) return false;
        bool member = key_set_contains(*n.set, *v);
        // Same null rule as for lists, read from the set's own flag instead of a scan.
        return n.negated ? (!member && !n.set->has_null) : member;
    }
    if (c.is<cond::Constant>()) return c.as<cond::Constant>().value;
    if (c.is<cond::ColumnCompare>()) {
        const auto& n = c.as<cond::ColumnCompare>();
        auto l = resolve(n.left);
        if (!l) return false;
        auto r = resolve(n.right);
        return r && compare_with_operator(*l, n.op, *r);
    }
    return false;  // correlated subqueries: decided by the subquery evaluator
}

// False outranks Unknown: one false side settles the conjunction whatever the other would be.
TriState tri_and(TriState a, TriState b) {
    if (a == TriState::False || b == TriState::False) return TriState::False;
    if (a == TriState::True && b == TriState::True) return TriState::True;
    return TriState::Unknown;
}

// The mirror of tri_and: one true side settles it, and two false sides are needed for False.
TriState tri_or(TriState a, TriState b) {
    if (a == TriState::True || b == TriState::True) return TriState::True;
    if (a == TriState::False && b == TriState::False) return TriState::False;
    return TriState::Unknown;
}

TriState tri_of(bool b) { return b ? TriState::True : TriState::False; }

}  // namespace

// The null tests must come first, because past them a null on either side makes every operator
// false, NotEquals included.
bool compare_with_operator(const Value& l, CompareOp op, const Value& r) {
    if (op == CompareOp::IsNull) return l.is_null();
    if (op == CompareOp::IsNotNull) return !l.is_null();
    if (l.is_null() || r.is_null()) return false;
    switch (op) {
        case CompareOp::Equals: return l.eq(r);
        case CompareOp::NotEquals: return !l.eq(r);
        // The four ordering operators require related values, so an unrelated pair fails both >
        // and <=. One operator therefore cannot be replaced by negating its opposite.
        case CompareOp::GreaterThan: return values_related(l, r) && value_compare(l, r) > 0;
        case CompareOp::LessThan: return values_related(l, r) && value_compare(l, r) < 0;
        case CompareOp::GreaterOrEqual: return values_related(l, r) && value_compare(l, r) >= 0;
        case CompareOp::LessOrEqual: return values_related(l, r) && value_compare(l, r) <= 0;
        case CompareOp::Like:
            // The left operand is the text and the right one the pattern, while like_match takes
            // the pattern first. Operands that are not Text fail LIKE and NOT LIKE alike.
            return l.kind() == K::Text && r.kind() == K::Text && like_match(r.as_text(), l.as_text());
        case CompareOp::NotLike:
            return l.kind() == K::Text && r.kind() == K::Text && !like_match(r.as_text(), l.as_text());
        case CompareOp::Match:
            return l.kind() == K::Text && r.kind() == K::Text && match_terms(r.as_text(), l.as_text());
        default: return false;
    }
}

// Recognises patterns that are a plain ASCII prefix followed by at least one '%'. "Ab%%" gives
// "Ab" and "%" gives an empty head, while "abc", "a_%" and "a%b%" give none. The result is a view
// into the pattern and must not outlive it.
std::optional<std::string_view> like_literal_head(std::string_view pattern) {
    size_t end = pattern.size();
    while (end > 0 && pattern[end - 1] == '%') --end;
    if (end == pattern.size() || pattern.substr(0, end).find_first_of("%_") != std::string_view::npos ||
        !is_ascii(pattern))
        return std::nullopt;
    return pattern.substr(0, end);
}

// Only the text's first head.size() bytes matter, since the trailing '%' accepts the rest. A
// non-ASCII byte among them gives none, meaning undecided, and the caller must then compare by
// code points.
std::optional<bool> like_head_match(std::string_view head, std::string_view text) {
    const size_t n = std::min(head.size(), text.size());
    if (!is_ascii(text.substr(0, n))) return std::nullopt;
    if (n < head.size()) return false;
    for (size_t i = 0; i < n; ++i)
        if (exec_text::lower(head[i]) != exec_text::lower(text[i])) return false;
    return true;
}

bool like_match(std::string_view pattern, std::string_view text) {
    if (auto head = like_literal_head(pattern))
        if (auto matched = like_head_match(*head, text)) return *matched;
    // With ASCII on both sides a byte is a character, so the match runs on the views without
    // building converted copies.
    if (is_ascii(pattern) && is_ascii(text))
        return like_generic(pattern, text, [](char a, char b) { return exec_text::lower(a) == exec_text::lower(b); });
    std::u32string p = lower_code_points(pattern);
    std::u32string t = lower_code_points(text);
    return like_generic(p, t, [](char32_t a, char32_t b) { return a == b; });
}

// One shared term is enough, and a query that yields no terms matches nothing. Both sides go
// through the same tokenizer, so their terms are comparable.
bool match_terms(std::string_view query, std::string_view text) {
    auto q = bm25_tokenize(query);
    if (q.empty()) return false;
    auto terms = bm25_tokenize(text);
    std::unordered_set<std::string> set(terms.begin(), terms.end());
    for (const auto& t : q)
        if (set.contains(t)) return true;
    return false;
}

bool value_in_list(const Value& v, const std::vector<Value>& list) {
    if (v.is_null()) return false;
    for (const auto& m : list)
        if (same_list_member(v, m)) return true;
    return false;
}

// Gives none for text that is not a literal, which callers take as a cue to try it as a column. A
// null Value is different: it means the text was the word NULL.
std::optional<Value> condition_literal(std::string_view column_text) {
    std::string_view t = trim(column_text);
    if (t.empty()) return std::nullopt;
    char c = t[0];
    if (c == '\'' || c == '"') {
        if (auto q = read_quoted_literal(t)) return Value::text(std::move(*q));
        // Text that opens with a quote but does not read as one quoted literal is refused here.
        return std::nullopt;
    }
    if (ieq(t, "NULL")) return Value::null();
    if (ieq(t, "TRUE")) return Value::integer(1);
    if (ieq(t, "FALSE")) return Value::integer(0);
    if ((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+') {
        // The integer reading is tried first, so whole numbers keep the Integer kind and only what
        // it refuses can become Real.
        if (auto i = read_integer_literal(t)) return Value::integer(*i);
        for (char b : t)  // only a plain number, not a word such as nan
            if (!((b >= '0' && b <= '9') || b == '.' || b == '-' || b == '+' || b == 'e' || b == 'E')) return std::nullopt;
        if (auto f = read_decimal_number(t)) return Value::real(*f);
    }
    return std::nullopt;
}

bool eval_condition(const Row& row, const ConditionTree& c, const FunctionRegistry* registry) {
    return eval_tree(c, [&](std::string_view text) { return resolve_named(row, text, registry); });
}

// Values must stand in the table's column order, because names are resolved to positions through
// the table.
bool eval_condition_indexed(const std::vector<Value>& values, const TableDef& table, const ConditionTree& c) {
    return eval_tree(c, [&](std::string_view text) { return resolve_positional(values, table, text); });
}

bool row_matches_condition(const std::vector<Value>& values, const ColumnNames& names, const TableDef& table,
                           const ConditionTree* c, bool positional) {
    // Without a condition every row matches.
    if (!c) return true;
    if (positional) return eval_condition_indexed(values, table, *c);
    // The named row is built only on this path; the positional one reads the values directly.
    Row row(names, values);
    return eval_condition(row, *c, nullptr);
}

// Both sides of And and Or are evaluated before they are combined, with no short circuit.
TriState eval_where_tristate(const Row& row, const WhereExpr& w, const FunctionRegistry* registry) {
    auto operand = [&](std::string_view text) -> std::optional<Value> {
        if (auto lit = condition_literal(text)) return lit;
        if (auto v = row_value_by_reference(row, text)) return v;
        auto e = eval_expression(row, text, registry);
        if (!e || !*e) return std::nullopt;
        return std::move(**e);
    };
    if (w.is<where::And>())
        return tri_and(eval_where_tristate(row, *w.as<where::And>().left, registry),
                       eval_where_tristate(row, *w.as<where::And>().right, registry));
    if (w.is<where::Or>())
        return tri_or(eval_where_tristate(row, *w.as<where::Or>().left, registry),
                      eval_where_tristate(row, *w.as<where::Or>().right, registry));
    if (w.is<where::Condition>()) {
        const auto& c = w.as<where::Condition>().cond;
        auto v = operand(c.column);
        if (!v) return TriState::Unknown;
        // The null operators are answered before the null check below, which would otherwise turn
        // them into Unknown.
        if (c.op == CompareOp::IsNull) return tri_of(v->is_null());
        if (c.op == CompareOp::IsNotNull) return tri_of(!v->is_null());
        if (v->is_null() || c.value.is_null()) return TriState::Unknown;
        return tri_of(compare_with_operator(*v, c.op, c.value));
    }
    if (w.is<where::ColumnComparison>()) {
        const auto& c = w.as<where::ColumnComparison>();
        auto l = operand(c.left_col);
        auto r = operand(c.right_col);
        if (!l || !r) return TriState::Unknown;
        if (c.op == CompareOp::IsNull || c.op == CompareOp::IsNotNull) return tri_of(compare_with_operator(*l, c.op, *r));
        if (l->is_null() || r->is_null()) return TriState::Unknown;
        return tri_of(compare_with_operator(*l, c.op, *r));
    }
    if (w.is<where::InList>()) {
        const auto& n = w.as<where::InList>();
        // Here the row's column is tried before the literal, the reverse of the operand lambda,
        // and expressions are not evaluated.
        auto v = row_value_by_reference(row, n.column);
        if (!v) v = condition_literal(n.column);
        if (!v || v->is_null()) return TriState::Unknown;
        bool member = false;
        for (const auto& m : n.values)
            if (m.kind() == v->kind() && (v->kind() == K::Vector ? same_list_member(*v, m) : v->eq(m))) member = true;
        return tri_of(n.negated ? !member : member);
    }
    return TriState::True;  // subqueries are not run here
}

}  // namespace pelmora
