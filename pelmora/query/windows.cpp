/*
 * Evaluates window functions over rows that are already in memory. An item's text is parsed into a
 * WindowFunction, compute_window_values returns one value per row in the rows' own order, and the
 * two apply functions store them, either as added columns or over the item's own position.
 * Partitions and sorting work on row indexes, so the rows themselves are not moved. While values
 * are computed, pointers into the rows are held, so a function's values are complete before the
 * rows are changed. Items that do not parse as window functions are skipped.
 */
#include "pelmora/query/windows.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "pelmora/query/select_items.h"
#include "pelmora/state/text_scan.h"
#include "pelmora/expressions/value_helpers.h"

namespace pelmora {

using exec_text::ieq;
using exec_text::trim;

namespace {

// Pieces of a text cut at commas outside parentheses and quotes.
std::vector<std::string_view> split_top_level_commas(std::string_view s) {
    // Returns at least one piece, an empty one for empty text, which is why the caller may read
    // parts[0] unchecked. `a, 'x,y', f(b,c)` gives three pieces. They are views into s.
    std::vector<std::string_view> out;
    int depth = 0;
    char quote = 0;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth > 0) --depth;
        } else if (c == ',' && depth == 0) {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    out.push_back(s.substr(start));
    return out;
}

// An optional '+', then decimal digits only, within 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, as the product could already wrap. With v at
        // 1844674407370955161 a last digit 5 is accepted, the 64-bit maximum, and 6 is refused.
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::vector<std::string_view> split_words(std::string_view s) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && exec_text::is_ascii_space(s[i])) ++i;
        size_t j = i;
        while (j < s.size() && !exec_text::is_ascii_space(s[j])) ++j;
        if (j > i) words.push_back(s.substr(i, j - i));
        i = j;
    }
    return words;
}

// ORDER BY a [ASC|DESC], b [ASC|DESC] ...: a piece with more words than that starts the
// frame clause, which ends the list.
std::vector<WindowOrderKey> parse_order_list(std::string_view text) {
    // From `a DESC, b ROWS UNBOUNDED PRECEDING` come a descending and b ascending: b has words
    // beyond its name that are no direction, so the list ends after it. The key is stored before
    // that check, else b would be lost.
    std::vector<WindowOrderKey> keys;
    for (std::string_view piece : split_top_level_commas(text)) {
        auto words = split_words(piece);
        if (words.empty()) break;
        WindowOrderKey key{std::string(words[0]), true};
        bool direction = false;
        if (words.size() >= 2) {
            if (ieq(words[1], "DESC")) {
                key.ascending = false;
                direction = true;
            } else if (ieq(words[1], "ASC")) {
                direction = true;
            }
        }
        keys.push_back(std::move(key));
        if (words.size() > (direction ? 2u : 1u)) break;
    }
    return keys;
}

// Stands in for missing columns; it lives as long as the program because callers keep its address.
const Value kNull;

const Value& column_value(const Row& row, std::string_view column) {
    if (auto p = row.find(column)) return row.values[*p];
    return kNull;
}

// Equality of ORDER BY values for RANK and DENSE_RANK: same variant and equal content.
bool same_order_value(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    if (a.is_null()) return true;
    return a.eq(b);
}

std::string partition_key(const Row& row, const std::vector<std::string>& columns) {
    std::string key;
    for (const auto& c : columns) {
        // The length prefix keeps column borders distinct: pieces ab, c give 2:ab1:c while a, bc
        // give 1:a2:bc. With no columns the key is empty and all rows share one partition.
        const std::string d = value_debug(column_value(row, c));
        key += std::to_string(d.size());
        key += ':';
        key += d;
    }
    return key;
}

int64_t saturating_integer(unsigned __int128 v) {
    const auto max = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(v > max ? max : v);
}

// COUNT, SUM, AVG, MIN or MAX of a window, fed the rows of its frame one by one.
class WindowAggregate {
public:
    // COUNT(*), COUNT(1) and an empty argument count rows, NULLs included; other arguments count
    // non-NULL values. fn is held by reference and must outlive the object.
    explicit WindowAggregate(const WindowFunction& fn) : fn_(fn) {
        const std::string_view a = fn.argument;
        count_rows_ = fn.name == "COUNT" && (a == "*" || a == "1" || a.empty());
    }

    void add(const Row& row) {
        ++rows_;
        if (fn_.name == "COUNT") {
            if (count_rows_) return;
            auto pos = row.find(fn_.argument);
            if (pos && !row.values[*pos].is_null()) ++count_;
            return;
        }
        const Value& v = column_value(row, fn_.argument);
        if (fn_.name == "SUM" || fn_.name == "AVG") {
            if (v.kind() == Value::Kind::Integer) {
                // Both sums run side by side because a later Real turns the result into a real
                // one: 1, 2, 0.5 reads 3 and then 3.5. The unsigned type is there because signed
                // overflow is undefined.
                isum_ += static_cast<uint64_t>(v.as_integer());  // two's complement wrap-around
                rsum_ += static_cast<double>(v.as_integer());
                ++numbers_;
            } else if (v.kind() == Value::Kind::Real) {
                rsum_ += v.as_real();
                real_ = true;
                ++numbers_;
            }
            return;
        }
        if (v.is_null()) return;
        const bool min = fn_.name == "MIN";
        if (!best_) {
            best_ = &v;
            return;
        }
        const auto o = value_compare(v, *best_);
        if (min ? o < 0 : o > 0) best_ = &v;
    }

    Value value() const {
        if (fn_.name == "COUNT") return Value::integer(static_cast<int64_t>(count_rows_ ? rows_ : count_));
        // Divides by the numbers seen, not the rows: 2, NULL, 4 averages to 3.0, and no number at
        // all gives NULL.
        if (fn_.name == "AVG") return numbers_ == 0 ? Value::null() : Value::real(rsum_ / static_cast<double>(numbers_));
        if (fn_.name == "SUM") return real_ ? Value::real(rsum_) : Value::integer(static_cast<int64_t>(isum_));
        return best_ ? *best_ : Value::null();
    }

private:
    const WindowFunction& fn_;
    bool count_rows_ = false;
    uint64_t rows_ = 0, count_ = 0, numbers_ = 0, isum_ = 0;
    double rsum_ = 0;
    bool real_ = false;
    const Value* best_ = nullptr;  // points into the rows, which outlive the aggregate
};

}  // namespace

std::optional<WindowFunction> parse_window_function(std::string_view item) {
    auto [expr, alias] = split_alias(item);
    // Positions found in the upper-cased copy are applied to expr, so both must have equal length.
    const std::string up = exec_text::upper_copy(expr);
    size_t pos = up.find(" OVER ");
    if (pos == std::string::npos) pos = up.find(" OVER(");
    if (pos == std::string::npos) return std::nullopt;

    WindowFunction fn;
    fn.expression_text = std::string(expr);
    if (alias) fn.alias = std::string(*alias);

    const std::string_view call = trim(expr.substr(0, pos));
    const size_t open = call.find('(');
    const size_t close = call.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    fn.name = exec_text::upper_copy(trim(call.substr(0, open)));
    const std::string_view args = trim(call.substr(open + 1, close - open - 1));

    // LAG(x, 2, 0) yields argument x, parameter 2 and default text 0; an offset that is not a
    // plain unsigned number falls back to 1.
    if (fn.name == "LAG" || fn.name == "LEAD") {
        auto parts = split_top_level_commas(args);
        fn.argument = std::string(trim(parts[0]));
        if (parts.size() >= 2) fn.parameter = parse_unsigned(trim(parts[1])).value_or(1);
        if (parts.size() >= 3) fn.default_text = std::string(trim(parts[2]));
    } else if (fn.name == "NTILE") {
        fn.argument = std::string(args);
        fn.parameter = std::max<uint64_t>(1, parse_unsigned(args).value_or(1));
    } else {
        fn.argument = std::string(args);
    }

    const std::string_view over = expr.substr(pos);
    const size_t sopen = over.find('(');
    const size_t sclose = over.rfind(')');
    if (sopen == std::string_view::npos || sclose == std::string_view::npos || sclose < sopen) return std::nullopt;
    const std::string_view spec = trim(over.substr(sopen + 1, sclose - sopen - 1));
    const std::string uspec = exec_text::upper_copy(spec);

    if (size_t pb = uspec.find("PARTITION BY"); pb != std::string::npos) {
        std::string_view rest = trim(spec.substr(pb + 12));
        const size_t ob = exec_text::upper_copy(rest).find("ORDER BY");
        if (ob != std::string::npos) rest = rest.substr(0, ob);
        for (std::string_view piece : split_top_level_commas(rest)) {
            piece = trim(piece);
            if (!piece.empty()) fn.partition_by.emplace_back(piece);
        }
    }
    if (size_t ob = uspec.find("ORDER BY"); ob != std::string::npos)
        fn.order_by = parse_order_list(trim(spec.substr(ob + 8)));
    return fn;
}

std::vector<Value> compute_window_values(const std::vector<Row>& rows, const WindowFunction& fn,
                                         const FunctionRegistry* registry) {
    std::vector<Value> out(rows.size());
    std::unordered_map<std::string, size_t> index;
    std::vector<std::vector<size_t>> partitions;
    for (size_t r = 0; r < rows.size(); ++r) {
        auto [it, fresh] = index.try_emplace(partition_key(rows[r], fn.partition_by), partitions.size());
        if (fresh) partitions.emplace_back();
        partitions[it->second].push_back(r);
    }
    const size_t nkeys = fn.order_by.size();
    // One flat table of key pointers: key k of row r sits at r * nkeys + k, so with 2 keys row 2
    // starts at 4. The column lookup thus happens once per row instead of in each comparison.
    std::vector<const Value*> keys(nkeys * rows.size());
    for (size_t r = 0; r < rows.size() && nkeys; ++r)
        for (size_t k = 0; k < nkeys; ++k) keys[r * nkeys + k] = &column_value(rows[r], fn.order_by[k].column);
    auto order_equal = [&](size_t a, size_t b) {
        for (size_t k = 0; k < nkeys; ++k)
            if (!same_order_value(*keys[a * nkeys + k], *keys[b * nkeys + k])) return false;
        return true;
    };

    for (auto& part : partitions) {
        // The sort order between kinds is total (families first), so the sort always ends.
        if (nkeys && part.size() > 1) {
            // Stability matters: rows with equal keys keep their input order, which ROW_NUMBER,
            // LAG and LEAD make visible.
            std::stable_sort(part.begin(), part.end(), [&](size_t a, size_t b) {
                for (size_t k = 0; k < nkeys; ++k) {
                    const Value& x = *keys[a * nkeys + k];
                    const Value& y = *keys[b * nkeys + k];
                    // Descending swaps the operands, so an equal result still moves on to the next
                    // key.
                    const auto o = fn.order_by[k].ascending ? value_sort_compare(x, y) : value_sort_compare(y, x);
                    if (o != 0) return o < 0;
                }
                return false;
            });
        }
        const size_t len = part.size();
        const std::string& name = fn.name;
        if (name == "COUNT" || name == "SUM" || name == "AVG" || name == "MIN" || name == "MAX") {
            // Without ORDER BY the frame is the whole partition; with one it runs from the
            // partition's start through the current row's last peer: a running aggregate.
            WindowAggregate acc(fn);
            if (nkeys == 0) {
                for (size_t p : part) acc.add(rows[p]);
                const Value v = acc.value();
                for (size_t p : part) out[p] = v;
                continue;
            }
            // Peers are all added before the value is read, so they share it: sorted keys 10, 10,
            // 20 summed over the same column give 20, 20, 40.
            for (size_t i = 0; i < len;) {
                size_t j = i + 1;
                while (j < len && order_equal(part[j], part[i])) ++j;
                for (size_t k = i; k < j; ++k) acc.add(rows[part[k]]);
                const Value v = acc.value();
                for (size_t k = i; k < j; ++k) out[part[k]] = v;
                i = j;
            }
            continue;
        }
        int64_t rank = 1, dense = 1;
        for (size_t i = 0; i < len; ++i) {
            const size_t row = part[i];
            if (name == "ROW_NUMBER") {
                out[row] = Value::integer(static_cast<int64_t>(i + 1));
            } else if (name == "RANK" || name == "DENSE_RANK") {
                if (nkeys == 0) {
                    out[row] = Value::integer(static_cast<int64_t>(i + 1));
                    continue;
                }
                // Sorted keys 5, 5, 7 give RANK 1, 1, 3 and DENSE_RANK 1, 1, 2: rank jumps to the
                // position, dense goes up by one per new value.
                if (i > 0 && !order_equal(row, part[i - 1])) {
                    rank = static_cast<int64_t>(i + 1);
                    ++dense;
                }
                out[row] = Value::integer(name == "RANK" ? rank : dense);
            } else if (name == "NTILE") {
                // n * i can exceed 64 bits, so it is formed in 128. Five rows in 2 buckets: i * 2
                // / 5 is 0, 0, 0, 1, 1, hence buckets 1, 1, 1, 2, 2.
                const unsigned __int128 n = fn.parameter;
                out[row] = Value::integer(saturating_integer(n * i / len + 1));
            } else if (name == "LAG" || name == "LEAD") {
                const uint64_t off = fn.parameter;
                std::optional<size_t> at;
                // Both tests avoid unsigned wrap-around: i - off is taken only when i reaches off,
                // and off is compared with len - i rather than added to i first. An offset of 0 is
                // the row itself.
                if (name == "LAG" && i >= off) at = i - off;
                if (name == "LEAD" && off < len - i) at = i + off;
                if (at) {
                    out[row] = column_value(rows[part[*at]], fn.argument);
                } else if (fn.default_text) {
                    // The default is evaluated against the current row, as there is no neighbour
                    // to read; a failed evaluation gives NULL.
                    auto v = eval_operand_text(rows[row], *fn.default_text, *fn.default_text, registry);
                    out[row] = v ? std::move(*v) : Value::null();
                }
            }
        }
    }
    return out;
}

bool has_window_item(const std::vector<std::string>& items) {
    return std::any_of(items.begin(), items.end(), [](const std::string& it) { return has_over_clause(it); });
}

namespace {

// Row::push_column for every row, with one new name list per distinct old one instead of
// one per row.
void push_column_all(std::vector<Row>& rows, const std::string& name, std::vector<Value> values, bool keep) {
    ColumnNames last_old;  // held, so its address cannot be reused meanwhile
    ColumnNames last_new;
    for (size_t r = 0; r < rows.size(); ++r) {
        Row& row = rows[r];
        Value v = keep ? values[r] : std::move(values[r]);
        // Rows sharing the remembered name list can take the new list directly. The size test
        // sends rows whose values do not line up with their names through push_column instead.
        if (last_old && row.columns == last_old && row.values.size() == last_old->size()) {
            row.columns = last_new;
            row.values.push_back(std::move(v));
            continue;
        }
        ColumnNames old = row.columns;
        const size_t width = old->size();
        row.push_column(name, std::move(v));
        // Remembered only when push_column really appended a name and the values match it;
        // otherwise adding a value beside a reused list would break the pairing of names and
        // values.
        if (row.columns->size() > width && row.values.size() == row.columns->size()) {
            last_old = old;
            last_new = row.columns;
        }
    }
}

}  // namespace

DbResult<void> apply_window_functions(std::vector<Row>& rows, const std::vector<std::string>& items,
                                      const FunctionRegistry* registry) {
    for (const auto& item : items) {
        auto fn = parse_window_function(item);
        if (!fn) continue;
        std::vector<Value> values = compute_window_values(rows, *fn, registry);
        if (fn->alias) {
            // The values are needed under two names, the expression text and the alias, so the
            // first call copies and the second moves.
            push_column_all(rows, fn->expression_text, values, true);
            push_column_all(rows, *fn->alias, std::move(values), false);
        } else {
            push_column_all(rows, fn->expression_text, std::move(values), false);
        }
    }
    return {};
}

DbResult<void> apply_window_functions_in_place(std::vector<Row>& rows, const std::vector<std::string>& items,
                                               const FunctionRegistry* registry) {
    for (size_t i = 0; i < items.size(); ++i) {
        auto fn = parse_window_function(items[i]);
        if (!fn) continue;
        std::vector<Value> values = compute_window_values(rows, *fn, registry);
        // Position i of items is taken as column position i, so items must be laid out like the
        // rows' values; the names stay as they are and a shorter row is passed over.
        for (size_t r = 0; r < rows.size(); ++r)
            if (i < rows[r].values.size()) rows[r].values[i] = std::move(values[r]);
    }
    return {};
}

}  // namespace pelmora
