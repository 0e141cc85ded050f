/*
 * Evaluates SQL expression text against one row, scanning the text again at each level of nesting.
 * eval_expression cuts at the top-level operator and gives both sides to eval_operand, which tries
 * literals first and hands what remains back to eval_expression, so the two recurse until a piece
 * is a literal, a reference or plain text. Text with neither an operator nor a leading minus goes
 * on to eval_call_forms. The recursion shares a depth counter through DepthGuard, and operator
 * positions of longer texts are cached; both are kept per thread. An empty optional from
 * eval_expression means "not an expression form", which is different from a NULL value.
 */
#include "pelmora/expressions/expression_eval.h"

#include <charconv>
#include <cmath>
#include <unordered_map>

#include "pelmora/expressions/expression_text.h"
#include "pelmora/state/text_scan.h"
#include "pelmora/functions/numeric_text.h"
#include "pelmora/sql/lexer.h"

namespace pelmora {

using exec_text::ieq;
using exec_text::is_word_byte;
using exec_text::keyword_at;
using exec_text::trim;
using K = Value::Kind;

namespace exec_detail {

namespace {
thread_local int g_depth = 0;
}

// The count rises before too_deep is asked, so 200 live guards pass and the 201st fails. The
// destructor lowers it on error returns as well, which keeps one failed evaluation from using up
// depth for the next on the same thread.
DepthGuard::DepthGuard() { ++g_depth; }
DepthGuard::~DepthGuard() { --g_depth; }
bool DepthGuard::too_deep() const { return g_depth > kMaxExpressionDepth; }

DbError nesting_error() {
    return DbError::sql_syntax("Expression nesting is too deep (limit " + std::to_string(kMaxExpressionDepth) + ")");
}

}  // namespace exec_detail

const FunctionRegistry& builtin_function_registry() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. eval_registry_call compares its address to tell whether a caller passed this same
    // registry.
    static const std::shared_ptr<FunctionRegistry> registry = FunctionRegistry::with_builtins();
    return *registry;
}

namespace {

// Byte offsets into the scanned text. While op is 0, pos is npos and must not be used for cutting.
struct Split {
    size_t pos = std::string_view::npos;
    size_t len = 0;
    char op = 0;
};

// Ends of the text before an operator that make a minus an operator, not a sign.
bool minus_follows_operand(std::string_view before) {
    // Blanks are dropped so that "a - 1" is judged by the a. In "2 * -3" the byte before the minus
    // is a star, so the minus stays with the 3 as its sign.
    before = trim(before);
    if (before.empty()) return false;
    char c = before.back();
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '"' || c == '\'' ||
           c == ')' || c == '_';
}

// The top-level infix operator to split at: the last "||", else the last + or -, else the
// last * / %.
Split find_split(std::string_view s) {
    // Each level keeps its last match, which makes operators group from the left: "10 - 4 - 3" is
    // cut at the second minus, giving 6 - 3. The loosest level is cut first, so "1 + 2 * 3" is cut
    // at the plus and the product is worked out in the recursion.
    Split concat, additive, multiplicative;
    bool sq = false, dq = false;
    int paren = 0, bracket = 0, cased = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // A doubled quote, as in 'it''s', closes and reopens at once, so the scan stays inside the
        // literal. A quote of the other kind inside a literal changes nothing.
        if (c == '"' && !sq) { dq = !dq; continue; }
        if (c == '\'' && !dq) { sq = !sq; continue; }
        if (sq || dq) continue;
        switch (c) {
            case '(': ++paren; continue;
            // The counts stop at zero because a negative one would also read as true below and
            // hide the operators after a stray closer.
            case ')': if (paren > 0) --paren; continue;
            case '[': ++bracket; continue;
            case ']': if (bracket > 0) --bracket; continue;
            default: break;
        }
        if (is_word_byte(c)) {
            // Whole words at a time: only CASE and END matter to the scan.
            size_t e = exec_text::word_end(s, i);
            if (e - i == 4 && ieq(s.substr(i, 4), "CASE")) ++cased;
            else if (e - i == 3 && ieq(s.substr(i, 3), "END") && cased > 0) --cased;
            // The loop's own increment then lands on the first byte after the word.
            i = e - 1;
            continue;
        }
        if (paren || bracket || cased) continue;
        switch (c) {
            case '|':
                if (i + 1 < s.size() && s[i + 1] == '|') {
                    // Takes both bars in one step, so the second cannot start another match. A
                    // single bar is no operator.
                    concat = {i, 2, '|'};
                    ++i;
                }
                break;
            case '+': additive = {i, 1, '+'}; break;
            case '-':
                if (minus_follows_operand(s.substr(0, i))) additive = {i, 1, '-'};
                break;
            case '*':
                if (!trim(s.substr(0, i)).empty()) multiplicative = {i, 1, '*'};
                break;
            case '/': multiplicative = {i, 1, '/'}; break;
            case '%': multiplicative = {i, 1, '%'}; break;
            default: break;
        }
    }
    if (concat.op) return concat;
    if (additive.op) return additive;
    return multiplicative;
}

struct TextHash {
    using is_transparent = void;
    // Together with the transparent equality, this lets the cache be searched by string_view
    // without building a std::string first.
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// The operator scan of each longer text, per thread: select items and CASE branches are
// evaluated once per row over the same texts, and the scan depends on the text alone.
Split cached_split(std::string_view s) {
    if (s.size() < 24) return find_split(s);
    static constexpr size_t kCacheLimit = 1024;
    // The key owns its text while the stored Split holds only offsets, so an entry found later
    // fits any buffer with equal bytes.
    thread_local std::unordered_map<std::string, Split, TextHash, std::equal_to<>> cache;
    if (auto it = cache.find(s); it != cache.end()) return it->second;
    Split sp = find_split(s);
    // Dropping everything at the limit bounds the memory; sp is a local copy and is not affected.
    if (cache.size() >= kCacheLimit) cache.clear();
    cache.emplace(std::string(s), sp);
    return sp;
}

// On overflow r holds a wrapped result and is ignored. 9223372036854775807 + 1 thus gives the Real
// 9223372036854775808.0.
Value int_or_real(bool overflow, int64_t r, double fallback) {
    return overflow ? Value::real(fallback) : Value::integer(r);
}

}  // namespace

namespace exec_detail {

// Only a first filter: a name such as id passes too, and read_decimal_number still decides whether
// the text is a number.
bool looks_numeric_start(std::string_view t) {
    if (t.empty()) return false;
    char c = t[0];
    return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'i' || c == 'I' || c == 'n' || c == 'N';
}

// With no operator found, pos comes back as npos rather than the struct's default 0, so callers
// must test op first.
InfixSplit infix_split(std::string_view s) {
    const Split sp = cached_split(s);
    return {sp.pos, sp.len, sp.op};
}

}  // namespace exec_detail

std::optional<double> value_as_f64(const Value& v) {
    switch (v.kind()) {
        case K::Integer: return static_cast<double>(v.as_integer());
        case K::Real: return v.as_real();
        case K::Text: return read_decimal_number(v.as_text());
        default: return std::nullopt;
    }
}

void value_concat_text(const Value& v, std::string& out) { v.fmt_display(out); }

std::optional<Value> value_or_column_lookup(std::optional<Value> given, const Row& row, std::string_view name) {
    if (given) return given;
    const auto& names = *row.columns;
    for (size_t i = 0; i < names.size(); ++i)
        if (ieq(names[i], name) && i < row.values.size()) return row.values[i];
    return std::nullopt;
}

Value apply_infix(char op, const Value& a, const Value& b) {
    // Tested before the operator, so joining NULL with text by || gives NULL as well.
    if (a.is_null() || b.is_null()) return Value::null();
    if (op == '|') {
        std::string s;
        value_concat_text(a, s);
        value_concat_text(b, s);
        return Value::text(std::move(s));
    }
    // Two Integers stay in integer arithmetic, so 7 / 2 is 3; with a Real or numeric text on
    // either side it is 3.5.
    if (a.kind() == K::Integer && b.kind() == K::Integer) {
        int64_t x = a.as_integer(), y = b.as_integer();
        int64_t r = 0;
        double fx = static_cast<double>(x), fy = static_cast<double>(y);
        switch (op) {
            case '+': {
                bool o = __builtin_add_overflow(x, y, &r);
                return int_or_real(o, r, fx + fy);
            }
            case '-': {
                bool o = __builtin_sub_overflow(x, y, &r);
                return int_or_real(o, r, fx - fy);
            }
            case '*': {
                bool o = __builtin_mul_overflow(x, y, &r);
                return int_or_real(o, r, fx * fy);
            }
            case '/':
                if (y == 0) return Value::null();
                // The quotient is one more than INT64_MAX, and the integer division would be
                // undefined behaviour.
                if (x == INT64_MIN && y == -1) return Value::real(9223372036854775808.0);
                return Value::integer(x / y);
            case '%':
                if (y == 0) return Value::null();
                // The remainder is 0 for any x, and returning it here avoids INT64_MIN % -1, which
                // is undefined. Elsewhere the sign follows the left operand: -7 % 3 is -1.
                if (y == -1) return Value::integer(0);
                return Value::integer(x % y);
            default: return Value::null();
        }
    }
    auto fa = value_as_f64(a);
    auto fb = value_as_f64(b);
    if (!fa || !fb) return Value::null();
    double x = *fa, y = *fb;
    switch (op) {
        case '+': return Value::real(x + y);
        case '-': return Value::real(x - y);
        case '*': return Value::real(x * y);
        case '/':
            if (y == 0.0) return Value::null();
            return Value::real(x / y);
        case '%':
            if (y == 0.0) return Value::null();
            return Value::real(std::fmod(x, y));
        default: return Value::null();
    }
}

Value negate_value(const Value& v) {
    if (v.kind() == K::Integer) {
        int64_t x = v.as_integer();
        if (x == INT64_MIN) return Value::real(9223372036854775808.0);
        return Value::integer(-x);
    }
    if (v.kind() == K::Real) return Value::real(-v.as_real());
    if (auto f = value_as_f64(v)) return Value::real(-*f);
    return Value::null();
}

bool value_truthy(const Value& v) {
    switch (v.kind()) {
        case K::Null: return false;
        case K::Integer: return v.as_integer() != 0;
        case K::Real: return v.as_real() != 0.0 || std::isnan(v.as_real());
        case K::Text: {
            std::string_view t = trim(v.as_text());
            // Numbers are tried before words, so '0' and '0.0' are false and '2' is true. Text
            // that is neither a number nor one of the listed words is false.
            if (auto i = read_integer_literal(t)) return *i != 0;
            if (auto f = read_decimal_number(t)) return *f != 0.0 || std::isnan(*f);
            return ieq(t, "yes") || ieq(t, "true") || ieq(t, "y") || ieq(t, "t");
        }
        case K::Blob: return !v.as_blob().empty();
        case K::Vector: return !v.as_vector().empty();
    }
    return false;
}

std::optional<std::string> read_quoted_literal(std::string_view t) {
    if (t.empty() || (t[0] != '\'' && t[0] != '"')) return std::nullopt;
    const char q = t[0];
    if (t.size() == 1) return std::string(1, q);
    std::string s;
    // p starts behind the opening quote and ends behind the closing one. For 'a' || 'b' it stops
    // at 3 of 10 bytes, so the text is left to the operator scan.
    size_t p = 1;
    // One literal only when its closing quote is the text's last byte.
    if (!read_quoted_body(t, p, q, s) || p != t.size()) return std::nullopt;
    return s;
}

std::optional<int64_t> read_integer_literal(std::string_view t) {
    if (t.empty()) return std::nullopt;
    size_t start = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (start == t.size()) return std::nullopt;
    for (size_t i = start; i < t.size(); ++i)
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
    int64_t v = 0;
    // std::from_chars takes a leading minus but no plus. It also reports values outside the
    // int64_t range, which then yield none.
    std::string_view digits = t[0] == '+' ? t.substr(1) : t;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
    return v;
}

DbResult<std::optional<Value>> eval_expression(const Row& row, std::string_view text, const FunctionRegistry* registry) {
    exec_detail::DepthGuard guard;
    if (guard.too_deep()) return std::unexpected(exec_detail::nesting_error());
    std::string_view s = strip_outer_parens(text);
    if (s.empty()) return std::optional<Value>();
    Split sp = cached_split(s);
    if (sp.op) {
        std::string_view left = trim(s.substr(0, sp.pos));
        std::string_view right = trim(s.substr(sp.pos + sp.len));
        if (!left.empty() && !right.empty()) {
            // Both sides are evaluated, left first, even if the left is NULL, so an error on the
            // right still surfaces.
            auto l = eval_operand(row, left, registry);
            if (!l) return std::unexpected(l.error());
            auto r = eval_operand(row, right, registry);
            if (!r) return std::unexpected(r.error());
            return std::optional<Value>(apply_infix(sp.op, *l, *r));
        }
    }
    if (s[0] == '-') {
        // The smallest Integer is a negative literal: its magnitude alone is none.
        if (auto i = read_integer_literal(s)) return std::optional<Value>(Value::integer(*i));
        // Reached only without a usable infix operator, so "-a + b" negates a alone. "--5" comes
        // through here once and hands "-5" to eval_operand.
        std::string_view rest = trim(s.substr(1));
        if (!rest.empty()) {
            auto v = eval_operand(row, rest, registry);
            if (!v) return std::unexpected(v.error());
            return std::optional<Value>(negate_value(*v));
        }
    }
    return exec_detail::eval_call_forms(row, s, registry);
}

DbResult<Value> eval_operand(const Row& row, std::string_view text, const FunctionRegistry* registry) {
    std::string_view t = trim(text);
    if (t.empty()) return Value::null();
    // Quotes are read before keywords and columns: 'NULL' is a four-letter Text, and a
    // double-quoted name is Text too.
    if (auto q = read_quoted_literal(t)) return Value::text(std::move(*q));
    if (t.size() == 4) {
        if (ieq(t, "NULL")) return Value::null();
        if (ieq(t, "TRUE")) return Value::integer(1);
    }
    if (t.size() == 5 && ieq(t, "FALSE")) return Value::integer(0);
    // Comes before the decimal read so that 42 stays an Integer; digits beyond the int64_t range
    // go on to that read.
    if (auto i = read_integer_literal(t)) return Value::integer(*i);
    if (exec_detail::looks_numeric_start(t))
        if (auto f = read_decimal_number(t)) return Value::real(*f);
    auto e = eval_expression(row, t, registry);
    if (!e) return std::unexpected(e.error());
    if (*e) return std::move(**e);
    if (auto v = row_value_by_reference(row, t)) return std::move(*v);
    if (auto v = value_or_column_lookup(std::nullopt, row, t)) return std::move(*v);
    // A parenthesised bare literal or column, (1) or (price), stands for what it encloses.
    std::string_view inner = strip_outer_parens(t);
    // A shorter text proves that parentheses were removed; without this test the call would
    // recurse on the same text.
    if (inner.size() != t.size() && !inner.empty()) {
        exec_detail::DepthGuard guard;
        if (guard.too_deep()) return std::unexpected(exec_detail::nesting_error());
        return eval_operand(row, inner, registry);
    }
    // A name that matches nothing is no error here: it becomes Text holding its own spelling.
    return Value::text(std::string(t));
}

}  // namespace pelmora
