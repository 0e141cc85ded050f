// The call forms of the expression evaluator: CASE, IIF, CAST, the PEL_ and VECTOR_
// functions and registry functions.
#include <cmath>
#include <memory>
#include <unordered_map>

#include "pelmora/expressions/condition_eval.h"
#include "pelmora/expressions/expression_eval.h"
#include "pelmora/expressions/expression_text.h"
#include "pelmora/state/text_scan.h"
#include "pelmora/functions/numeric_text.h"
#include "pelmora/pel/pel_sql_call.h"
#include "pelmora/sql/lexer.h"
#include "pelmora/sql/parser.h"
#include "pelmora/vector/distance.h"

namespace pelmora {

using exec_text::ieq;
using exec_text::is_word_byte;
using exec_text::keyword_at;
using exec_text::trim;
using K = Value::Kind;

namespace {

using Answer = DbResult<std::optional<Value>>;

// The form functions answer in three ways: an error, none for "not this form, try the next", or
// some value. A NULL result is some(Value::null()), never none.
Answer none() { return std::optional<Value>(); }
Answer some(Value v) { return std::optional<Value>(std::move(v)); }

// The condition of CASE WHEN / IIF, parsed from its text. ok=false: the text did not lex
// or parse, or tokens were left (error holds the lexer/parser error when there was one).
struct ParsedCondition {
    // Set only when error is empty and leftover is false.
    std::optional<ConditionTree> tree;
    std::optional<DbError> error;
    bool leftover = false;
};

ParsedCondition parse_condition_uncached(std::string_view text);

struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// The parsed form of each condition text, per thread: a CASE runs once per row over the
// same texts. Parsing is pure, so a cached answer is the answer a new parse gives. Entries
// are shared so that a nested evaluation clearing the cache leaves callers' copies alive.
std::shared_ptr<const ParsedCondition> parse_condition_text(std::string_view text) {
    static constexpr size_t kCacheLimit = 512;
    thread_local std::unordered_map<std::string, std::shared_ptr<const ParsedCondition>, TextHash, std::equal_to<>>
        cache;
    if (auto it = cache.find(text); it != cache.end()) return it->second;
    // Failures are cached like trees, so a text that does not parse gives its error on later rows
    // without another attempt.
    auto parsed = std::make_shared<const ParsedCondition>(parse_condition_uncached(text));
    if (cache.size() >= kCacheLimit) cache.clear();
    cache.emplace(std::string(text), parsed);
    return parsed;
}

ParsedCondition parse_condition_uncached(std::string_view text) {
    ParsedCondition out;
    auto toks = tokenize_sql(text);
    if (!toks) {
        out.error = toks.error();
        return out;
    }
    size_t pos = 0;
    auto w = parse_condition(*toks, pos);
    if (!w) {
        out.error = w.error();
        return out;
    }
    // parse_condition stops where its grammar ends, so unread tokens mean only a prefix was
    // understood. Evaluating that prefix would silently ignore the rest. It is a flag and not an
    // error because CASE and IIF word their messages differently.
    if (pos < toks->size()) {
        out.leftover = true;
        return out;
    }
    auto tree = condition_from_where_expr(*w);
    if (!tree) {
        out.error = tree.error();
        return out;
    }
    out.tree = std::move(*tree);
    return out;
}

Answer eval_case(const Row& row, std::string_view s, const FunctionRegistry* reg) {
    auto form = exec_detail::read_case_form(s);
    if (!form) return none();
    // Being engaged marks the simple form, CASE x WHEN y, even when the operand evaluates to NULL.
    // The operand is evaluated once, before the arms.
    std::optional<Value> operand;
    if (!form->operand.empty()) {
        auto v = eval_operand(row, form->operand, reg);
        if (!v) return std::unexpected(v.error());
        operand = std::move(*v);
    }
    // Arms run in text order and the first match returns, so errors in later conditions, and in
    // results not chosen, never surface.
    for (const exec_detail::CaseArm& arm : form->arms) {
        bool matched;
        if (operand) {
            auto v = eval_operand(row, arm.condition, reg);
            if (!v) return std::unexpected(v.error());
            matched = compare_with_operator(*operand, CompareOp::Equals, *v);
        } else {
            auto parsed = parse_condition_text(arm.condition);
            // pc refers into the object parsed owns, so parsed must stay in scope until
            // eval_condition returns; a nested CASE may clear the cache meanwhile.
            const ParsedCondition& pc = *parsed;
            if (pc.error) return std::unexpected(*pc.error);
            if (pc.leftover)
                return std::unexpected(
                    DbError::sql_syntax("Unexpected token in CASE WHEN condition: '" + std::string(arm.condition) + "'"));
            if (!pc.tree) return none();
            matched = eval_condition(row, *pc.tree, reg);
        }
        if (matched) {
            auto v = eval_operand(row, arm.result, reg);
            if (!v) return std::unexpected(v.error());
            return some(std::move(*v));
        }
    }
    // Comes after the loop so that a match in a well-formed earlier arm still counts.
    // read_case_form leaves the ELSE unread in this state.
    if (form->malformed) return none();
    if (form->else_result) {
        auto v = eval_operand(row, *form->else_result, reg);
        if (!v) return std::unexpected(v.error());
        return some(std::move(*v));
    }
    // A complete CASE without a match or an ELSE is NULL; none would send the text on to the other
    // forms.
    return some(Value::null());
}

// Whether a text holds a comparison operator, a logical word or a predicate keyword.
bool reads_as_comparison(std::string_view text) {
    auto toks = tokenize_sql(text);
    // Text the lexer refuses is not called a comparison, so eval_iif evaluates it as a value.
    if (!toks) return false;
    // Tokens count at any nesting depth, but an equals sign inside a string literal does not,
    // being part of that literal's token.
    for (const Token& t : *toks) {
        switch (t.kind()) {
            case Tok::Equals: case Tok::NotEquals: case Tok::LessThan: case Tok::GreaterThan:
            case Tok::LessOrEqual: case Tok::GreaterOrEqual: case Tok::Like: case Tok::Is: case Tok::In:
            case Tok::Between: case Tok::Not: case Tok::Exists: case Tok::Match: case Tok::And: case Tok::Or:
                return true;
            default: break;
        }
    }
    return false;
}

Answer eval_iif(const Row& row, std::string_view s, const FunctionRegistry* reg) {
    if (s.size() < 5 || !ieq(s.substr(0, 3), "IIF")) return none();
    std::string_view rest = trim(s.substr(3));
    if (rest.empty() || rest[0] != '(') return none();
    // s and rest end at the same byte, so the difference in length is the offset of the
    // parenthesis. "IIF (a, b, c)" has 13 bytes and rest 9, so open is 4 and the arguments are the
    // 7 bytes from offset 5.
    size_t open = s.size() - rest.size();
    auto args = split_call_args(s.substr(open + 1, s.size() - open - 2));
    // Another argument count is not an error here; the text goes on and can reach the registries
    // as a call named IIF.
    if (args.size() != 3) return none();
    bool holds;
    auto parsed = parse_condition_text(args[0]);
    const ParsedCondition& pc = *parsed;
    if (pc.tree) {
        holds = eval_condition(row, *pc.tree, reg);
    } else if (pc.error && pc.error->kind() == DbError::Kind::SqlSyntax &&
               pc.error->text() == "Subqueries are not supported in CASE WHEN or IIF conditions") {
        return std::unexpected(*pc.error);
    } else if (reads_as_comparison(args[0])) {
        // A comparison the condition grammar cannot take: read as one value instead, its
        // text would decide the branch.
        if (pc.error) return std::unexpected(*pc.error);
        return std::unexpected(
            DbError::sql_syntax("Unexpected token in IIF condition: '" + std::string(args[0]) + "'"));
    } else {
        // A condition without a comparison is judged by its value, so 0, NULL and a name that
        // resolves to nothing pick the third argument.
        auto v = eval_operand(row, args[0], reg);
        if (!v) return std::unexpected(v.error());
        holds = value_truthy(*v);
    }
    // Only the chosen branch is evaluated; an error in the other stays unseen.
    auto v = eval_operand(row, holds ? args[1] : args[2], reg);
    if (!v) return std::unexpected(v.error());
    return some(std::move(*v));
}

int64_t real_to_integer(double d) {
    // NaN fails both range tests below and would reach the cast, which is undefined for it.
    if (std::isnan(d)) return 0;
    // INT64_MAX has no exact double, so the bound is 2^63, the first value that does not fit. The
    // lower bound is strict because -2^63 does fit.
    if (d >= 9223372036854775808.0) return INT64_MAX;
    if (d < -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);  // truncates toward zero
}

Value display_blob(const Value& v) {
    std::string s;
    v.fmt_display(s);
    return Value::blob(std::vector<uint8_t>(s.begin(), s.end()));
}

// Expects type in upper case without a length, and v not NULL, as eval_cast arranges. The default
// branches would turn a NULL into 0 or read it as a vector. A type name not listed casts to Text.
Value cast_value(const Value& v, std::string_view type) {
    enum class Target { Integer, Real, Boolean, Blob, Text } target = Target::Text;
    if (type == "INT" || type == "INTEGER" || type == "BIGINT" || type == "SMALLINT") target = Target::Integer;
    else if (type == "REAL" || type == "FLOAT" || type == "DOUBLE" || type == "NUMERIC") target = Target::Real;
    else if (type == "BOOL" || type == "BOOLEAN") target = Target::Boolean;
    else if (type == "BLOB") target = Target::Blob;
    switch (target) {
        case Target::Integer:
            switch (v.kind()) {
                case K::Integer: return v;
                case K::Real: return Value::integer(real_to_integer(v.as_real()));
                case K::Text: {
                    std::string_view t = trim(v.as_text());
                    // Whole numbers are read as integers first, since going through a double would
                    // lose digits beyond 2^53. '12.7' takes the second read and gives 12; 'abc'
                    // gives 0.
                    if (auto i = read_integer_literal(t)) return Value::integer(*i);
                    if (auto f = read_decimal_number(t)) return Value::integer(real_to_integer(*f));
                    return Value::integer(0);
                }
                default: return Value::integer(0);
            }
        case Target::Real:
            switch (v.kind()) {
                case K::Integer: return Value::real(static_cast<double>(v.as_integer()));
                case K::Real: return v;
                case K::Text: return Value::real(read_decimal_number(trim(v.as_text())).value_or(0.0));
                default: return Value::real(0.0);
            }
        case Target::Boolean:
            switch (v.kind()) {
                case K::Integer: return Value::integer(v.as_integer() != 0);
                case K::Real: return Value::integer(v.as_real() != 0.0 || std::isnan(v.as_real()));
                case K::Text: {
                    std::string t = exec_text::upper_copy(trim(v.as_text()));
                    // Only these five spellings give 1; other text, '2' included, gives 0.
                    return Value::integer(t == "1" || t == "YES" || t == "TRUE" || t == "Y" || t == "T");
                }
                case K::Blob: return Value::integer(!v.as_blob().empty());
                default: return Value::integer(!v.as_vector().empty());
            }
        case Target::Blob:
            switch (v.kind()) {
                case K::Text: return Value::blob(std::vector<uint8_t>(v.as_text().begin(), v.as_text().end()));
                case K::Blob: return v;
                default: return display_blob(v);
            }
        case Target::Text:
            if (v.kind() == K::Text) return v;
            return Value::text(v.to_string());
    }
    return Value::null();
}

Answer eval_cast(const Row& row, std::string_view s, const FunctionRegistry* reg) {
    // The fifth byte must end the word, so a function named CASTLE is left for the registries. The
    // length test comes first because s[4] is read.
    if (s.size() < 5 || !ieq(s.substr(0, 4), "CAST") || is_word_byte(s[4])) return none();
    std::string_view rest = trim(s.substr(4));
    if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') return none();
    std::string_view inner = rest.substr(1, rest.size() - 2);
    if (inner.empty()) return none();
    // Each match overwrites the last, so the final AS outside parentheses and CASE blocks divides
    // value from type. In CAST(CAST(a AS INT) AS TEXT) the inner AS is nested and skipped.
    std::optional<size_t> as_pos;
    int cased = 0;
    exec_text::for_each_unquoted_word(inner, [&](std::string_view word, size_t at, bool nested) {
        if (word.size() == 4 && ieq(word, "CASE")) ++cased;
        else if (word.size() == 3 && ieq(word, "END")) { if (cased > 0) --cased; }
        else if (word.size() == 2 && !nested && !cased && ieq(word, "AS")) as_pos = at;
        return true;
    });
    if (!as_pos) return none();
    std::string_view value_text = trim(inner.substr(0, *as_pos));
    std::string type = exec_text::upper_copy(trim(inner.substr(*as_pos + 2)));
    // Drops a length or precision, so NUMERIC(10, 2) is compared as NUMERIC.
    if (auto p = type.find('('); p != std::string::npos) type = std::string(trim(std::string_view(type).substr(0, p)));
    auto v = eval_operand(row, value_text, reg);
    if (!v) return std::unexpected(v.error());
    if (v->is_null()) return some(Value::null());
    return some(cast_value(*v, type));
}

// The same order as in eval_operand, reference before column, but with none when neither matches
// instead of the name as Text.
std::optional<Value> lookup_argument(const Row& row, std::string_view name) {
    if (auto v = row_value_by_reference(row, name)) return v;
    return value_or_column_lookup(std::nullopt, row, name);
}

DbResult<std::vector<float>> resolve_vector_argument(const Row& row, std::string_view text) {
    std::string_view t = trim(text);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
        std::vector<float> out;
        std::string_view inner = t.substr(1, t.size() - 2);
        size_t start = 0;
        // The last piece sets comma to the size and start one beyond it, which ends the loop.
        // Blank pieces are skipped, so "[]" gives an empty vector.
        while (start <= inner.size()) {
            size_t comma = inner.find(',', start);
            if (comma == std::string_view::npos) comma = inner.size();
            std::string_view piece = trim(inner.substr(start, comma - start));
            start = comma + 1;
            if (piece.empty()) continue;
            if (auto f = read_decimal_number(piece)) out.push_back(static_cast<float>(*f));
        }
        return out;
    }
    auto v = lookup_argument(row, t);
    // An unknown name is an error here, where eval_operand would have turned it into Text.
    if (!v) return std::unexpected(DbError::constraint("Could not resolve vector argument '" + std::string(t) + "'"));
    if (v->kind() != K::Vector)
        return std::unexpected(DbError::constraint("Argument '" + std::string(t) + "' is not a vector"));
    return v->as_vector();
}

// Pieces of a special function's argument text: commas outside quotes and brackets only.
std::vector<std::string_view> split_special_args(std::string_view inner) {
    std::vector<std::string_view> out;
    bool sq = false, dq = false;
    // Brackets are counted so that "[1,2],emb" gives "[1,2]" and "emb" instead of three pieces.
    int bracket = 0;
    size_t start = 0;
    for (size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (c == '"' && !sq) dq = !dq;
        else if (c == '\'' && !dq) sq = !sq;
        else if (sq || dq) continue;
        else if (c == '[') ++bracket;
        else if (c == ']') { if (bracket > 0) --bracket; }
        else if (c == ',' && bracket == 0) {
            out.push_back(trim(inner.substr(start, i - start)));
            start = i + 1;
        }
    }
    // The last piece is added even when empty, so the result has at least one entry and
    // eval_vector_function may read pieces[0] unchecked.
    out.push_back(trim(inner.substr(start)));
    return out;
}

Answer eval_vector_function(const Row& row, std::string_view s) {
    enum class Fn { Cosine, L2 } fn;
    size_t prefix;
    // Each prefix length covers the name and its opening parenthesis, so name and text must change
    // together. A blank between the two is not matched, and such a call goes on to the registries.
    if (exec_text::istarts_with(s, "VECTOR_COSINE(")) { fn = Fn::Cosine; prefix = 14; }
    else if (exec_text::istarts_with(s, "VECTOR_L2(")) { fn = Fn::L2; prefix = 10; }
    else if (exec_text::istarts_with(s, "VECTOR_DISTANCE(")) { fn = Fn::L2; prefix = 16; }
    else return none();
    // The final 1 drops the closing parenthesis, which eval_call_forms has checked for.
    auto pieces = split_special_args(trim(s.substr(prefix, s.size() - prefix - 1)));
    auto a = resolve_vector_argument(row, pieces[0]);
    if (!a) return std::unexpected(a.error());
    // With one argument, an empty name goes to the lookup. Pieces after the second are not read.
    auto b = resolve_vector_argument(row, pieces.size() > 1 ? pieces[1] : std::string_view{});
    if (!b) return std::unexpected(b.error());
    if (fn == Fn::Cosine) return some(Value::real(static_cast<double>(1.0f - cosine_distance(*a, *b))));
    float sq = l2_distance_squared(*a, *b);
    // The squared sum can exceed the float range; kFarDistance then stands in for an infinite or
    // NaN distance.
    float d = std::isfinite(sq) ? std::sqrt(sq) : kFarDistance;
    return some(Value::real(static_cast<double>(d)));
}

Answer eval_registry_call(const Row& row, std::string_view s, const FunctionRegistry* reg) {
    // Relies on the caller having found a "(" and a final ")". In "ABS(-3)" open is 3 and the
    // arguments are the 2 bytes from offset 4.
    size_t open = s.find('(');
    std::string_view name = trim(s.substr(0, open));
    auto arg_texts = split_call_args(s.substr(open + 1, s.size() - open - 2));
    std::vector<Value> args;
    args.reserve(arg_texts.size());
    // Arguments are all evaluated before the call, left to right, and the first error stops it,
    // unlike the branches of CASE and IIF.
    for (auto a : arg_texts) {
        auto v = eval_operand(row, a, reg);
        if (!v) return std::unexpected(v.error());
        args.push_back(std::move(*v));
    }
    const FunctionRegistry& builtins = builtin_function_registry();
    // The caller's registry goes first and can thus answer for a built-in name. Its none falls
    // through to the built-ins; the address test avoids asking the same registry twice.
    if (reg && reg != &builtins) {
        auto r = reg->call(name, args);
        if (!r) return std::unexpected(r.error());
        if (*r) return r;
    }
    return builtins.call(name, args);
}

}  // namespace

namespace exec_detail {

// The outer WHEN, THEN and ELSE keywords of CASE ... END give the texts between them.
std::optional<CaseForm> read_case_form(std::string_view s) {
    // Seven bytes are CASE plus END, which keeps the reads of s[4] and of the byte before END in
    // range.
    if (s.size() < 7 || !ieq(s.substr(0, 4), "CASE") || is_word_byte(s[4]) || !ieq(s.substr(s.size() - 3), "END") ||
        is_word_byte(s[s.size() - 4]))
        return std::nullopt;
    std::vector<size_t> whens, thens;
    std::optional<size_t> else_pos;
    bool complete = false;
    // The outer CASE raises this to 1 and inner ones go higher, so only keywords at depth 1 and
    // outside parentheses are recorded.
    int depth = 0;
    // A keyword stands with word boundaries exactly when the run of word bytes is that keyword.
    exec_text::for_each_unquoted_word(s, [&](std::string_view word, size_t at, bool nested) {
        if (word.size() == 4 && ieq(word, "CASE")) {
            ++depth;
        } else if (word.size() == 3 && ieq(word, "END")) {
            if (depth == 1) {
                // The END that closes the outer CASE must be the last word of the text. "CASE WHEN
                // a THEN 1 END = CASE WHEN b THEN 2 END" stops at the first END and is not taken
                // as one CASE.
                complete = at + 3 == s.size();
                return false;
            }
            if (depth > 0) --depth;
        } else if (word.size() == 4 && depth == 1 && !nested) {
            if (ieq(word, "WHEN")) whens.push_back(at);
            else if (ieq(word, "THEN")) thens.push_back(at);
            else if (ieq(word, "ELSE")) else_pos = at;
        }
        return true;
    });
    if (!complete || whens.empty() || thens.size() != whens.size()) return std::nullopt;
    const size_t end_pos = s.size() - 3;
    // Its texts are views into s, so the form must not outlive the text it was read from.
    CaseForm form;
    form.operand = trim(s.substr(4, whens[0] - 4));
    for (size_t w = 0; w < whens.size(); ++w) {
        size_t when_end = whens[w] + 4;
        size_t then_pos = thens[w];
        size_t then_end = then_pos + 4;
        // A result runs to the next WHEN, else to ELSE, else to END. In "CASE WHEN a THEN 1 ELSE 2
        // END" WHEN is at 5, THEN at 12, ELSE at 19 and END at 26, so bytes 9 to 11 hold the
        // condition and 16 to 18 the result.
        size_t result_end = w + 1 < whens.size() ? whens[w + 1] : (else_pos ? *else_pos : end_pos);
        // Must precede the cuts below: with keywords out of order the unsigned lengths would wrap
        // around.
        if (then_pos < when_end || result_end < then_end) {
            form.malformed = true;
            return form;
        }
        form.arms.push_back(CaseArm{trim(s.substr(when_end, then_pos - when_end)), trim(s.substr(then_end, result_end - then_end))});
    }
    // The check on the last arm has placed ELSE behind its THEN, so this text lies between ELSE
    // and END.
    if (else_pos) form.else_result = trim(s.substr(*else_pos + 4, end_pos - (*else_pos + 4)));
    return form;
}

std::optional<ConditionTree> case_condition(std::string_view text) {
    auto parsed = parse_condition_text(text);
    if (parsed->error || parsed->leftover || !parsed->tree) return std::nullopt;
    // Returns a copy, so the caller's tree does not depend on the cache entry.
    return *parsed->tree;
}

DbResult<std::optional<Value>> eval_call_forms(const Row& row, std::string_view s, const FunctionRegistry* reg) {
    // An error or a value ends the chain, and none tries the next form. CASE goes first because it
    // ends in END and would fail the parenthesis test below. s must not be empty, since back() is
    // called on it.
    if (auto r = eval_case(row, s, reg); !r || *r) return r;
    if (s.back() != ')' || s.find('(') == std::string_view::npos) return none();
    if (auto r = eval_iif(row, s, reg); !r || *r) return r;
    if (auto r = eval_cast(row, s, reg); !r || *r) return r;
    if (is_pel_sql_call(s)) {
        auto r = eval_pel_sql_call(s, [&row](std::string_view name) { return lookup_argument(row, name); });
        // An empty r means the call was not taken, and the later forms get their turn; otherwise r
        // holds the value or the error that ends the evaluation.
        if (r) {
            if (!*r) return std::unexpected(r->error());
            return some(std::move(**r));
        }
    }
    if (auto r = eval_vector_function(row, s); !r || *r) return r;
    // Must stay last: it takes any text with a parenthesis as a call, so the forms above would
    // never be reached behind it.
    return eval_registry_call(row, s, reg);
}

}  // namespace exec_detail

}  // namespace pelmora
