/*
 * Writes and reads lists of SQL values as JSON and derives a row's index key from them. A
 * single-term key is the value itself; a composite key is a prefixed text holding the serialized
 * list, so term order is part of the key. Terms are resolved by column name first and by the
 * evaluator second.
 */
#include "pelmora/catalog/value_json.h"

#include <array>

#include "pelmora/catalog/record_json.h"

namespace pelmora {

using namespace catalog_json;

namespace {

// Folds only A to Z; bytes outside ASCII must be identical to match.
bool ascii_ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// Appends to `out` without clearing it, which build_index_key relies on to keep its prefix.
void serialize_value_list(const std::vector<Value>& values, std::string& out) {
    JsonWriter w(out);
    w.begin_array();
    for (const auto& v : values) write_value(w, v);
    w.end_array();
}

JsonResult<std::vector<Value>> deserialize_value_list(std::string_view text) {
    return read_whole(text, [](JsonReader& r) -> JsonResult<std::vector<Value>> {
        std::vector<Value> out;
        auto res = r.read_seq([&]() -> JsonResult<void> {
            auto v = deserialize_value(r);
            if (!v) return std::unexpected(v.error());
            out.push_back(std::move(*v));
            return {};
        });
        if (!res) return std::unexpected(res.error());
        return out;
    });
}

std::optional<IndexKey> build_index_key(const IndexKeyRow& row, const std::vector<std::string>& terms,
                                        const TermEvaluator& eval) {
    auto term_value = [&](const std::string& term) -> std::optional<Value> {
        // Stops at the shorter of the two lists, so a name without a value is treated as unknown
        // and falls through to the evaluator.
        for (size_t i = 0; i < row.names.size() && i < row.values.size(); ++i) {
            if (ascii_ieq(row.names[i], term)) return row.values[i];
        }
        if (eval) return eval(term, row);
        return std::nullopt;
    };
    if (terms.size() == 1) {
        auto v = term_value(terms[0]);
        if (!v || v->is_null()) return std::nullopt;
        return IndexKey{std::move(*v), true};
    }
    std::vector<Value> values;
    values.reserve(terms.size());
    bool any_non_null = false, all_non_null = true;
    for (const auto& t : terms) {
        auto v = term_value(t);
        // A term that cannot be resolved counts as NULL in a composite key.
        Value value = v ? std::move(*v) : Value::null();
        if (value.is_null()) all_non_null = false;
        else any_non_null = true;
        values.push_back(std::move(value));
    }
    // For two terms, (1, NULL) yields a key with all_non_null false, while (NULL, NULL) yields
    // none. An empty term list ends here too.
    if (!any_non_null) return std::nullopt;
    std::string text = "__comp:";
    serialize_value_list(values, text);
    return IndexKey{Value::text(std::move(text)), all_non_null};
}

}  // namespace pelmora
