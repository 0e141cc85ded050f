#include "pelmora/catalog/value_json.h"

#include <array>

#include "pelmora/catalog/record_json.h"

namespace pelmora {

using namespace catalog_json;

namespace {

constexpr std::array<const char*, 6> kValueNames{"Null", "Integer", "Real", "Text", "Blob", "Vector"};
constexpr std::array<bool, 6> kValueData{false, true, true, true, true, true};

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

void write_value(JsonWriter& w, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: w.string("Null"); return;
        case Value::Kind::Integer:
            w.begin_object();
            w.key("Integer");
            w.i64(v.as_integer());
            break;
        case Value::Kind::Real:
            w.begin_object();
            w.key("Real");
            w.f64(v.as_real());
            break;
        case Value::Kind::Text:
            w.begin_object();
            w.key("Text");
            w.string(v.as_text());
            break;
        case Value::Kind::Blob:
            w.begin_object();
            w.key("Blob");
            write_bytes(w, v.as_blob());
            break;
        case Value::Kind::Vector:
            w.begin_object();
            w.key("Vector");
            w.begin_array();
            for (float f : v.as_vector()) w.f32(f);
            w.end_array();
            break;
    }
    w.end_object();
}

void serialize_value_list(const std::vector<Value>& values, std::string& out) {
    JsonWriter w(out);
    w.begin_array();
    for (const auto& v : values) write_value(w, v);
    w.end_array();
}

JsonResult<Value> deserialize_value(JsonReader& r) {
    Value out;
    auto idx = r.read_variant("Value", kValueNames, kValueData, [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 1: {
                auto n = r.read_i64();
                if (!n) return std::unexpected(n.error());
                out = Value::integer(*n);
                break;
            }
            case 2: {
                auto f = r.read_f64();
                if (!f) return std::unexpected(f.error());
                out = Value::real(*f);
                break;
            }
            case 3: {
                auto s = r.read_string();
                if (!s) return std::unexpected(s.error());
                out = Value::text(std::move(*s));
                break;
            }
            case 4: {
                auto b = read_bytes(r);
                if (!b) return std::unexpected(b.error());
                out = Value::blob(std::move(*b));
                break;
            }
            default: {
                std::vector<float> comps;
                auto res = r.read_seq([&]() -> JsonResult<void> {
                    auto f = r.read_f32();
                    if (!f) return std::unexpected(f.error());
                    comps.push_back(*f);
                    return {};
                });
                if (!res) return std::unexpected(res.error());
                out = Value::vector(std::move(comps));
                break;
            }
        }
        return {};
    });
    if (!idx) return std::unexpected(idx.error());
    return out;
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
        Value value = v ? std::move(*v) : Value::null();
        if (value.is_null()) all_non_null = false;
        else any_non_null = true;
        values.push_back(std::move(value));
    }
    if (!any_non_null) return std::nullopt;
    std::string text = "__comp:";
    serialize_value_list(values, text);
    return IndexKey{Value::text(std::move(text)), all_non_null};
}

}  // namespace pelmora
