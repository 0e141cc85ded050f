/*
 * Turns the text of a PEL_ call into a decision and hands the outcome back as a Value. The text
 * must first match a known name with its parentheses; the part between them is split into
 * arguments, and the first argument becomes the text to judge, by column lookup or as a literal. A
 * switch then runs the matching decision and wraps its result. Nothing is kept between calls, and
 * text that is no such call yields none, not an error.
 */
#include "pelmora/pel/pel_sql_call.h"

#include "pelmora/pel/pel_sql_bridge.h"
#include "pelmora/pel/pel_text.h"

namespace pelmora {
namespace {

enum class PelFn { Classify, Route, Score, Verify, ClassifyGrounded, VerifyGrounded };

struct NamedFn {
    std::string_view name;
    PelFn fn;
};

// A name matches only with "(" right behind it, so PEL_CLASSIFY cannot capture
// PEL_CLASSIFY_GROUNDED(...): the byte after the shorter name is "_" there. Names must stay upper
// case, as only the input is folded.
constexpr NamedFn kFunctions[] = {
    {"PEL_CLASSIFY_GROUNDED", PelFn::ClassifyGrounded},
    {"PEL_VERIFY_GROUNDED", PelFn::VerifyGrounded},
    {"PEL_CLASSIFY", PelFn::Classify},
    {"PEL_ROUTE", PelFn::Route},
    {"PEL_SCORE", PelFn::Score},
    {"PEL_VERIFY", PelFn::Verify},
};

// The function and the text between its parentheses.
std::optional<std::pair<PelFn, std::string_view>> recognise(std::string_view expr) {
    if (expr.empty() || expr.back() != ')') return std::nullopt;
    for (const NamedFn& f : kFunctions) {
        // Room for the name and both parentheses keeps the index and the substr length below in
        // range. PEL_ROUTE(a, b) has 15 bytes and a 9-byte name, so the inner text starts at 10
        // and runs 15 - 9 - 2 = 4 bytes: "a, b".
        if (expr.size() < f.name.size() + 2) continue;
        bool match = true;
        for (size_t i = 0; i < f.name.size() && match; ++i) {
            char c = expr[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            match = c == f.name[i];
        }
        if (match && expr[f.name.size()] == '(') {
            return std::pair{f.fn, expr.substr(f.name.size() + 1, expr.size() - f.name.size() - 2)};
        }
    }
    return std::nullopt;
}

std::string_view unquote(std::string_view s) {
    s = pel_trim(s);
    if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front()) {
        s = s.substr(1, s.size() - 2);
    }
    return s;
}

// Falls back to 3 for an empty, negative, non-digit or too large argument, so a bad count is not
// reported as an error. One leading "+" is accepted.
uint64_t read_k(std::string_view s) {
    s = pel_trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 3;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 3;
        if (v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return 3;  // overflow: not a valid number
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

template <typename T, typename Make>
DbResult<Value> to_value(DbResult<T> r, Make make) {
    if (!r) return std::unexpected(std::move(r.error()));
    return make(std::move(*r));
}

}  // namespace

bool is_pel_sql_call(std::string_view expr) { return recognise(expr).has_value(); }

std::vector<std::string> split_pel_arguments(std::string_view inner) {
    std::vector<std::string> args;
    char quote = 0;
    int brackets = 0;
    size_t start = 0;
    for (size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (quote != 0) {
            // Only the quote character that opened the text closes it, so an apostrophe between
            // double quotes is plain text.
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '[') {
            ++brackets;
        } else if (c == ']') {
            // An unmatched "]" is ignored; a negative depth would stop later commas from
            // splitting.
            if (brackets > 0) --brackets;
        } else if (c == ',' && brackets == 0) {
            args.emplace_back(pel_trim(inner.substr(start, i - start)));
            start = i + 1;
        }
    }
    // Pushed even when empty, which is why eval_pel_sql_call may read args[0] unchecked.
    args.emplace_back(pel_trim(inner.substr(start)));
    return args;
}

std::optional<DbResult<Value>> eval_pel_sql_call(std::string_view expr, const PelColumnLookup& lookup) {
    auto call = recognise(expr);
    if (!call) return std::nullopt;
    std::vector<std::string> args = split_pel_arguments(call->second);

    // The text to decide on: the named column's value, else the literal text.
    std::string text;
    // The lookup gets the argument with its quotes still on. An empty std::function would throw
    // when called, hence the test.
    std::optional<Value> column = lookup ? lookup(args[0]) : std::nullopt;
    if (column) {
        text = column->kind() == Value::Kind::Text ? column->as_text() : column->to_string();
    } else {
        text = std::string(unquote(args[0]));
    }
    std::string second = args.size() > 1 ? std::string(unquote(args[1])) : std::string();
    std::string model = args.size() > 2 ? std::string(unquote(args[2])) : std::string("default");
    uint64_t k = args.size() > 3 ? read_k(args[3]) : 3;

    auto text_value = [](std::string s) { return Value::text(std::move(s)); };
    auto bool_value = [](bool b) { return Value::integer(b ? 1 : 0); };
    switch (call->first) {
        case PelFn::Classify: return to_value(pel_classify_sql(text, second), text_value);
        case PelFn::Route: return to_value(pel_route_sql(text, second), text_value);
        case PelFn::Score:
            return to_value(pel_score_sql(text, second), [](float p) { return Value::real(static_cast<double>(p)); });
        case PelFn::Verify: {
            const Pel& engine = pel_default_engine();
            return DbResult<Value>(bool_value(engine.verify(text, second, engine.config().threshold).accepted));
        }
        case PelFn::ClassifyGrounded:
            return to_value(pel_classify_grounded_sql(text, second, model, k), text_value);
        case PelFn::VerifyGrounded: return to_value(pel_verify_grounded_sql(text, second, model, k), bool_value);
    }
    return std::nullopt;
}

}  // namespace pelmora
