// Value: the database's SQL value (literals, row columns, bound parameters, results).
//
// Six variants in a fixed order (the order is the variant number other layers store):
// Null, Integer (i64), Real (f64), Text (UTF-8), Blob (bytes), Vector (f32 list).
// A Value owns its payload; copies share nothing. Every operation here is pure and
// never fails. No ordering of values is defined here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelmora {

class Value {
public:
    enum class Kind : uint8_t { Null = 0, Integer = 1, Real = 2, Text = 3, Blob = 4, Vector = 5 };

    Value() = default;  // Null
    static Value null() { return Value(); }
    static Value integer(int64_t v) { return Value(Payload(std::in_place_index<1>, v)); }
    static Value real(double v) { return Value(Payload(std::in_place_index<2>, v)); }
    static Value text(std::string v) { return Value(Payload(std::in_place_index<3>, std::move(v))); }
    static Value blob(std::vector<uint8_t> v) { return Value(Payload(std::in_place_index<4>, std::move(v))); }
    static Value vector(std::vector<float> v) { return Value(Payload(std::in_place_index<5>, std::move(v))); }

    [[nodiscard]] Kind kind() const { return static_cast<Kind>(v_.index()); }
    [[nodiscard]] bool is_null() const { return v_.index() == 0; }
    // Accessors: the caller checks kind() first; a wrong kind is our bug.
    [[nodiscard]] int64_t as_integer() const { return std::get<1>(v_); }
    [[nodiscard]] double as_real() const { return std::get<2>(v_); }
    [[nodiscard]] const std::string& as_text() const { return std::get<3>(v_); }
    [[nodiscard]] const std::vector<uint8_t>& as_blob() const { return std::get<4>(v_); }
    [[nodiscard]] const std::vector<float>& as_vector() const { return std::get<5>(v_); }
    std::string& text_mut() { return std::get<3>(v_); }
    // Makes this the Integer v: in place when it holds an Integer already.
    void set_integer(int64_t v) {
        if (auto* i = std::get_if<1>(&v_)) *i = v;
        else v_.emplace<1>(v);
    }

    // Text form: "NULL", digits, plain shortest real, raw text, "<BLOB n B>", vector list.
    void fmt_display(std::string& out) const;
    [[nodiscard]] std::string to_string() const;

    // Variant-exact equality; reals and vector components compare by IEEE rules
    // (NaN != NaN, 0.0 == -0.0). Integer 1 != Real 1.0.
    [[nodiscard]] bool eq(const Value& o) const;
    [[nodiscard]] Value clone() const { return *this; }

    // Canonical copy for grouping: NaNs to one pattern, -0.0 to +0.0 (reals and components).
    [[nodiscard]] Value to_group_key() const;

    friend bool operator==(const Value& a, const Value& b) { return a.eq(b); }

private:
    using Payload = std::variant<std::monostate, int64_t, double, std::string, std::vector<uint8_t>,
                                 std::vector<float>>;
    explicit Value(Payload p) : v_(std::move(p)) {}
    Payload v_;
};

// Name of a kind: "Null", "Integer", "Real", "Text", "Blob", "Vector".
[[nodiscard]] const char* value_kind_name(Value::Kind k);

// Debug form: Null, Integer(5), Real(1.0), Text("a\"b"), Blob([1, 2]), Vector([1.0]).
void value_debug(const Value& v, std::string& out);
[[nodiscard]] std::string value_debug(const Value& v);

// A list of canonical values (built with Value::to_group_key), hashed and compared bitwise.
using GroupKey = std::vector<Value>;
[[nodiscard]] bool values_eq_as_key(const GroupKey& a, const GroupKey& b);
[[nodiscard]] size_t group_key_hash(const GroupKey& k);
struct GroupKeyHash {
    size_t operator()(const GroupKey& k) const { return group_key_hash(k); }
};
struct GroupKeyEq {
    bool operator()(const GroupKey& a, const GroupKey& b) const { return values_eq_as_key(a, b); }
};

// Components of a vector from the text between its brackets; never empty; unreadable
// pieces give 0.0.
[[nodiscard]] std::vector<float> parse_vector_components(std::string_view inner);

// Number forms shared by the value, token and rendering code.
// Plain shortest: shortest round-trip digits, positional, no exponent (3.0 -> "3").
void format_plain_shortest(double v, std::string& out);
// Debug number: shortest digits in the value's own width; exponent form when |v| >= 1e16
// or 0 < |v| < 1e-4 ("1e16", "1.5e-7"), else positional with a fractional digit ("1.0").
void format_debug_number(double v, std::string& out);
void format_debug_number(float v, std::string& out);
// Exactly four fractional digits, correctly rounded ("-1.0000").
void format_fixed4(double v, std::string& out);
// Text between double quotes with \" \\ \t \r \n \0 and \u{hex} escapes.
void write_quoted_text(std::string_view text, std::string& out);

}  // namespace pelmora
