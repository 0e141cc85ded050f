// JsonValue: the runtime's JSON value (null, bool, number, string, array, object), with
// the strict reader parse_json, the compact writer JsonValue::write_to and json_quote.
// Objects keep their members in byte-wise key order, each key once; a value owns its
// whole tree. All functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/runtime/error/runtime_error.h"

namespace halvoren {

class JsonValue {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };
    using Array = std::vector<JsonValue>;
    // std::string orders bytes as unsigned; std::less<> allows lookups by string_view.
    using Object = std::map<std::string, JsonValue, std::less<>>;

    JsonValue() = default;
    JsonValue(std::nullptr_t) {}
    JsonValue(bool b) : v_(b) {}
    template <typename T>
        requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
    JsonValue(T number) : v_(static_cast<double>(number)) {}
    JsonValue(std::string s) : v_(std::move(s)) {}
    JsonValue(std::string_view s) : v_(std::string(s)) {}
    JsonValue(const char* s) : v_(std::string(s)) {}
    JsonValue(Array a) : v_(std::move(a)) {}
    JsonValue(Object o) : v_(std::move(o)) {}

    [[nodiscard]] Kind kind() const { return static_cast<Kind>(v_.index()); }
    [[nodiscard]] bool is_null() const { return kind() == Kind::Null; }

    // Each gives the content when the value is of that kind, else null.
    [[nodiscard]] const bool* as_bool() const { return std::get_if<bool>(&v_); }
    [[nodiscard]] const double* as_number() const { return std::get_if<double>(&v_); }
    [[nodiscard]] const std::string* as_string() const { return std::get_if<std::string>(&v_); }
    [[nodiscard]] const Array* as_array() const { return std::get_if<Array>(&v_); }
    [[nodiscard]] const Object* as_object() const { return std::get_if<Object>(&v_); }
    [[nodiscard]] Array* as_array() { return std::get_if<Array>(&v_); }
    [[nodiscard]] Object* as_object() { return std::get_if<Object>(&v_); }

    // Member of an object by exact key; null when absent or not an object.
    [[nodiscard]] const JsonValue* get(std::string_view key) const;

    // Appends the compact text (no whitespace, keys in order, non-finite numbers as null).
    void write_to(std::string& out) const;
    [[nodiscard]] std::string to_json() const;

    friend bool operator==(const JsonValue&, const JsonValue&) = default;

private:
    std::variant<std::monostate, bool, double, std::string, Array, Object> v_;
};

// Reads one whole document; failures are RuntimeError::Json with a byte offset where useful.
[[nodiscard]] std::expected<JsonValue, RuntimeError> parse_json(std::string_view input);

// The text as a JSON string literal, quotation marks included.
[[nodiscard]] std::string json_quote(std::string_view text);

// The writer's number form: integers in decimal, other finite values positionally with the
// shortest round-trip digits, non-finite values as null.
void write_json_number(double x, std::string& out);

}  // namespace halvoren
