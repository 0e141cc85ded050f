/*
 * Computes counts, sums, averages, extremes, variances and percentiles over groups of rows. A
 * select item is parsed into the calls it contains plus their positions; each call gets a state
 * built by for_call, rows are fed into it one at a time, and a finalize step reads the result. An
 * item that is one bare call returns that result directly, while a mixed one such as SUM(x) / 2 is
 * evaluated as an expression over the results. States must line up with the item's calls by index,
 * and finalizing may reorder a state's collected values.
 */
#include "pelmora/query/aggregates.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "pelmora/expressions/expression_eval.h"
#include "pelmora/query/name_resolution.h"
#include "pelmora/query/select_items.h"
#include "pelmora/state/text_scan.h"
#include "pelmora/expressions/value_helpers.h"
#include "pelmora/functions/numeric_text.h"

namespace pelmora {

using exec_text::ieq;
using exec_text::is_word_byte;
using exec_text::trim;
using K = Value::Kind;

namespace {

constexpr std::string_view kNames[] = {"COUNT",  "SUM",        "AVG",         "MIN",     "MAX",
                                       "STDEV",  "STDDEV",     "STDDEV_SAMP", "STDDEV_POP", "VARIANCE",
                                       "VAR_SAMP", "VAR_POP",  "MEDIAN",      "PERCENTILE", "PERCENTILE_CONT"};

// The leading blank keeps a name such as TURNOVER( from counting as a window clause.
bool is_window_text(std::string_view expr) {
    std::string up = exec_text::upper_copy(expr);
    return up.find(" OVER ") != std::string::npos || up.find(" OVER(") != std::string::npos;
}

// One call text (NAME(args)) read into a call; the alias-free column name is set by the caller.
std::optional<AggregateCall> read_call(std::string_view expr) {
    // The first "(" and the last ")" bound the argument because the caller passes exactly one
    // call, so nested parentheses stay inside it.
    size_t open = expr.find('(');
    size_t close = expr.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return std::nullopt;
    std::string name = exec_text::upper_copy(trim(expr.substr(0, open)));
    if (!is_aggregate_name(name)) return std::nullopt;
    AggregateCall c;
    c.name = name;
    std::string_view arg = trim(expr.substr(open + 1, close - open - 1));
    if (name == "COUNT" && arg.size() >= 10 && ieq(arg.substr(0, 8), "DISTINCT") && arg[8] == ' ') {
        c.is_distinct = true;
        c.argument = std::string(trim(arg.substr(9)));
        return c;
    }
    if (name == "PERCENTILE" || name == "PERCENTILE_CONT") {
        // PERCENTILE(price, 0.9) gives argument price and fraction 0.9; without a comma the
        // fraction stays unset and finalizing uses 0.5.
        if (auto comma = arg.find(','); comma != std::string_view::npos) {
            c.fraction = read_decimal_number(trim(arg.substr(comma + 1)));
            arg = trim(arg.substr(0, comma));
        }
    }
    c.argument = std::string(arg);
    // An all-digit argument counts as a star, so COUNT(1) counts rows like COUNT(*). SUM(11) gets
    // the flag too, which is why feeding also checks the name.
    c.is_star = arg == "*" || (!arg.empty() && std::all_of(arg.begin(), arg.end(), [](char ch) { return ch >= '0' && ch <= '9'; }));
    return c;
}

// Position just behind the ")" that closes the "(" at `open`, quotes respected.
std::optional<size_t> matching_close(std::string_view s, size_t open) {
    bool sq = false, dq = false;
    int depth = 0;
    for (size_t i = open; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"' && !sq) { dq = !dq; continue; }
        if (c == '\'' && !dq) { sq = !sq; continue; }
        if (sq || dq) continue;
        if (c == '(') ++depth;
        else if (c == ')' && --depth == 0) return i + 1;
    }
    return std::nullopt;
}

double nth_smallest(std::vector<double>& v, size_t n) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n), v.end());
    return v[n];
}

Value percentile(std::vector<double>& values, double p) {
    size_t k = values.size();
    if (k == 0) return Value::null();
    if (k == 1) return Value::real(values[0]);
    double pc = std::clamp(p, 0.0, 1.0);
    double r = static_cast<double>(k - 1) * pc;
    auto lo = static_cast<size_t>(std::floor(r));
    auto hi = static_cast<size_t>(std::ceil(r));
    double a = nth_smallest(values, lo);
    if (hi == lo) return Value::real(a);
    double b = nth_smallest(values, hi);
    return Value::real(a + (b - a) * (r - static_cast<double>(lo)));
}

// The smaller (greater) of two reals where a NaN loses to a number.
double real_pick(double cur, double x, bool want_min) {
    if (std::isnan(cur)) return x;
    if (std::isnan(x)) return cur;
    return want_min ? std::min(cur, x) : std::max(cur, x);
}

}  // namespace

bool is_aggregate_name(std::string_view upper_name) {
    for (auto n : kNames)
        if (n == upper_name) return true;
    return false;
}

bool is_ordered_set_aggregate(std::string_view name) {
    return ieq(name, "MEDIAN") || ieq(name, "PERCENTILE") || ieq(name, "PERCENTILE_CONT");
}

std::optional<AggregateItem> parse_aggregate_item(std::string_view item) {
    auto [expr, alias] = split_alias(item);
    if (is_window_text(expr)) return std::nullopt;
    AggregateItem out;
    out.expression = std::string(expr);
    out.column_name = std::string(alias ? *alias : expr);
    bool sq = false, dq = false;
    for (size_t i = 0; i < expr.size(); ++i) {
        char c = expr[i];
        if (c == '"' && !sq) { dq = !dq; continue; }
        if (c == '\'' && !dq) { sq = !sq; continue; }
        if (sq || dq) continue;
        // Only the first byte of a word starts a match, so MYSUM( is not taken for SUM(.
        if (!is_word_byte(c) || (i > 0 && is_word_byte(expr[i - 1]))) continue;
        size_t end = i;
        while (end < expr.size() && is_word_byte(expr[end])) ++end;
        std::string word = exec_text::upper_copy(expr.substr(i, end - i));
        size_t open = end;
        while (open < expr.size() && exec_text::is_ascii_space(expr[open])) ++open;
        if (is_aggregate_name(word) && open < expr.size() && expr[open] == '(') {
            if (auto close = matching_close(expr, open)) {
                if (auto call = read_call(expr.substr(i, *close - i))) {
                    call->column_name = std::string(expr.substr(i, *close - i));
                    out.calls.push_back(std::move(*call));
                    out.spans.emplace_back(i, *close);
                    // The loop's ++i lands just behind the call, so an aggregate nested in its
                    // argument gets no entry of its own and the spans do not overlap. In SUM(x) +
                    // 1 the span is 0 to 6 and scanning resumes at 6.
                    i = *close - 1;
                    continue;
                }
            }
        }
        i = end - 1;
    }
    if (out.calls.empty()) return std::nullopt;
    // Plain means the call is the whole expression, so its result is the item's value and takes
    // the alias, if given, as its name.
    if (out.calls.size() == 1 && out.spans[0].first == 0 && out.spans[0].second == expr.size()) {
        out.plain = true;
        out.calls[0].column_name = out.column_name;
    }
    return out;
}

std::optional<AggregateCall> parse_aggregate_call(std::string_view item) {
    auto it = parse_aggregate_item(item);
    if (!it || !it->plain) return std::nullopt;
    return std::move(it->calls[0]);
}

size_t AggregateState::KeyHash::operator()(const Value& v) const {
    std::string d = value_debug(v);  // group-key forms: equal values have equal text
    return std::hash<std::string>()(d) ^ static_cast<size_t>(v.kind());
}

bool AggregateState::KeyEq::operator()(const Value& a, const Value& b) const { return value_key_eq(a, b); }

AggregateState AggregateState::with_flags(bool collect, bool dist) {
    AggregateState s;
    s.collect_values = collect;
    s.distinct = dist;
    return s;
}

// Decides what the state stores, so it must be built from the same call that finalizes it: MEDIAN
// on a state without collect_values would find an empty list and give null.
AggregateState AggregateState::for_call(const AggregateCall& call) {
    AggregateState s = with_flags(is_ordered_set_aggregate(call.name), call.is_distinct);
    // The running variance costs a division per value; only its own calls read it.
    const std::string& n = call.name;
    s.spread = n.starts_with("STD") || n.starts_with("VAR");
    return s;
}

void AggregateState::count_row() {
    ++count;
    ++rows_seen;
}

// A null raises only rows_seen; it reaches neither the sums, the extremes nor the distinct set.
void AggregateState::update(const Value& v) {
    ++rows_seen;
    if (v.is_null()) return;
    ++count;
    // Running variance: m2 gathers squared distances from the mean without storing the values.
    // delta must be taken before the mean moves. For 2 and 4 the mean goes 2, 3 and m2 goes 0, 2,
    // so VAR_POP is 2 / 2 = 1 and VAR_SAMP is 2 / 1 = 2.
    auto welford = [this](double x) {
        if (!spread) return;
        ++welford_count;
        double delta = x - mean;
        mean += delta / static_cast<double>(welford_count);
        m2 += (x - mean) * delta;
    };
    switch (v.kind()) {
        case K::Integer: {
            int64_t i = v.as_integer();
            ++numeric_count;
            int64_t sum;
            // On overflow the wrapped sum is still stored but the flag stays set, and SUM then
            // answers from real_sum, which is kept alongside for this and for AVG.
            if (__builtin_add_overflow(int_sum, i, &sum)) int_overflow = true;
            int_sum = sum;
            real_sum += static_cast<double>(i);
            if (!int_min || i < *int_min) int_min = i;
            if (!int_max || i > *int_max) int_max = i;
            welford(static_cast<double>(i));
            if (collect_values) values.push_back(static_cast<double>(i));
            break;
        }
        case K::Real: {
            double x = v.as_real();
            ++numeric_count;
            // One real value is enough to make SUM, MIN and MAX answer as Real, even when an
            // integer is the extreme.
            saw_real = true;
            real_sum += x;
            real_min = real_min ? real_pick(*real_min, x, true) : x;
            real_max = real_max ? real_pick(*real_max, x, false) : x;
            // Infinities and NaN still enter sums and averages but are kept out of variance and
            // percentiles, so welford_count can be lower than numeric_count.
            if (std::isfinite(x)) {
                welford(x);
                if (collect_values) values.push_back(x);
            }
            break;
        }
        case K::Text: {
            const std::string& s = v.as_text();
            if (!text_min || s.compare(*text_min) < 0) text_min = s;
            if (!text_max || s.compare(*text_max) > 0) text_max = s;
            break;
        }
        default: break;
    }
    if (distinct) distinct_set_.insert(v.to_group_key());
}

// Numbers take precedence over text in a mixed group. The integers 2 and 5 with the real 2.5 give
// Real 2.0, as the integer minimum joins the comparison as a double.
Value AggregateState::min_value() const {
    if (count == 0) return Value::null();
    if (saw_real) {
        double r = *real_min;
        if (int_min) r = real_pick(r, static_cast<double>(*int_min), true);
        return Value::real(r);
    }
    if (int_min) return Value::integer(*int_min);
    if (text_min) return Value::text(*text_min);
    return Value::null();
}

Value AggregateState::max_value() const {
    if (count == 0) return Value::null();
    if (saw_real) {
        double r = *real_max;
        if (int_max) r = real_pick(r, static_cast<double>(*int_max), false);
        return Value::real(r);
    }
    if (int_max) return Value::integer(*int_max);
    if (text_max) return Value::text(*text_max);
    return Value::null();
}

Value finalize_aggregate(const AggregateCall& call, AggregateState& s) {
    const std::string& n = call.name;
    const double wn = static_cast<double>(s.welford_count);
    if (n == "COUNT") {
        if (call.is_distinct) return Value::integer(static_cast<int64_t>(s.distinct_count()));
        return Value::integer(static_cast<int64_t>(call.is_star ? s.rows_seen : s.count));
    }
    if (n == "SUM") {
        // Text is no number: like AVG, SUM reads only Integer and Real values.
        if (s.numeric_count == 0) return Value::null();
        if (s.saw_real || s.int_overflow) return Value::real(s.real_sum);
        return Value::integer(s.int_sum);
    }
    if (n == "AVG") {
        if (s.numeric_count == 0) return Value::null();
        return Value::real(s.real_sum / static_cast<double>(s.numeric_count));
    }
    if (n == "MIN") return s.min_value();
    if (n == "MAX") return s.max_value();
    if (n == "STDEV" || n == "STDDEV" || n == "STDDEV_SAMP") {
        // The sample forms divide by n - 1, so fewer than two values give null; the population
        // forms need one.
        if (s.welford_count < 2) return Value::null();
        double q = s.m2 / (wn - 1);
        // sqrt of a negative or NaN quotient would give NaN; such a quotient counts as 0.
        return Value::real(std::sqrt(q > 0 ? q : 0.0));
    }
    if (n == "STDDEV_POP") {
        if (s.welford_count == 0) return Value::null();
        double q = s.m2 / wn;
        return Value::real(std::sqrt(q > 0 ? q : 0.0));
    }
    if (n == "VARIANCE" || n == "VAR_SAMP") {
        if (s.welford_count < 2) return Value::null();
        return Value::real(s.m2 / (wn - 1));
    }
    if (n == "VAR_POP") {
        if (s.welford_count == 0) return Value::null();
        return Value::real(s.m2 / wn);
    }
    if (n == "MEDIAN") return percentile(s.values, 0.5);
    if (n == "PERCENTILE" || n == "PERCENTILE_CONT") {
        double p = call.fraction.value_or(0.5);
        // An infinite or NaN fraction gives null; NaN must not reach percentile, where it would be
        // turned into an index.
        if (!std::isfinite(p)) return Value::null();
        return percentile(s.values, p);
    }
    return Value::null();
}

// Tries the readings of the argument in order and stops at the first that works: exact column
// name, column reference, expression, literal. A column whose name looks like an expression
// therefore wins over evaluating it.
DbResult<void> feed_aggregate_row(const AggregateCall& call, AggregateState& state, const Row& row,
                                  const FunctionRegistry* registry) {
    if (call.is_star && call.name == "COUNT") {
        state.count_row();
        return {};
    }
    if (auto p = row.find(call.argument)) {
        state.update(row.values[*p]);
        return {};
    }
    if (auto v = row_value_by_reference(row, call.argument)) {
        state.update(*v);
        return {};
    }
    auto e = eval_expression(row, call.argument, registry);
    if (!e) return std::unexpected(e.error());
    // No value for an argument that reads columns leaves the state untouched, rows_seen included.
    if (*e) {
        state.update(**e);
    } else if (!expression_reads_columns(call.argument)) {
        // A literal argument is its value in every row: MAX(92), SUM(11).
        auto v = eval_operand(row, call.argument, registry);
        if (!v) return std::unexpected(v.error());
        state.update(*v);
    }
    return {};
}

DbResult<Value> eval_group_aggregates(const AggregateCall& call, const std::vector<Row>& rows,
                                      const FunctionRegistry* registry) {
    if (call.name == "COUNT" && call.is_star) return Value::integer(static_cast<int64_t>(rows.size()));
    AggregateState s = AggregateState::for_call(call);
    for (const auto& r : rows)
        if (auto ok = feed_aggregate_row(call, s, r, registry); !ok) return std::unexpected(ok.error());
    return finalize_aggregate(call, s);
}

// With SUM(x) + COUNT(*) * 2 the text becomes __pelmora_agg_0 + __pelmora_agg_1 * 2, evaluated on
// a copy of the group's row, so plain columns in the item stay readable.
DbResult<Value> finalize_aggregate_item(const AggregateItem& item, std::vector<AggregateState>& states,
                                        const Row* group_row, const FunctionRegistry* registry) {
    if (item.plain) return finalize_aggregate(item.calls[0], states[0]);
    // Each call's text becomes a placeholder column holding its result.
    std::string text;
    Row row = group_row ? *group_row : Row();
    size_t at = 0;
    for (size_t i = 0; i < item.calls.size(); ++i) {
        std::string placeholder = "__pelmora_agg_" + std::to_string(i);
        // The spans run in ascending order without overlap, so this length cannot go below zero.
        text.append(item.expression, at, item.spans[i].first - at);
        text += placeholder;
        at = item.spans[i].second;
        row.push_column(placeholder, finalize_aggregate(item.calls[i], states[i]));
    }
    text.append(item.expression, at, std::string::npos);
    return eval_operand_text(row, text, text, registry);
}

DbResult<Value> eval_group_aggregate_item(const AggregateItem& item, const std::vector<Row>& rows,
                                          const FunctionRegistry* registry) {
    std::vector<AggregateState> states;
    for (const auto& c : item.calls) states.push_back(AggregateState::for_call(c));
    for (const auto& r : rows)
        for (size_t i = 0; i < item.calls.size(); ++i)
            if (auto ok = feed_aggregate_row(item.calls[i], states[i], r, registry); !ok)
                return std::unexpected(ok.error());
    // The group's first row supplies columns outside the calls. An empty group passes null, and
    // the calls still answer, COUNT with 0.
    return finalize_aggregate_item(item, states, rows.empty() ? nullptr : &rows[0], registry);
}

}  // namespace pelmora
