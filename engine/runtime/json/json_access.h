// Small readers over JsonValue shared by the request readers of this module: a member
// looked up by exact key, counted as absent when it is of another kind.
#pragma once

#include "engine/runtime/json/json_value.h"

#include <optional>
#include <string>
#include <string_view>

namespace halvoren::json_access {

[[nodiscard]] inline const JsonValue* member(const JsonValue& v, std::string_view key) { return v.get(key); }
[[nodiscard]] inline const JsonValue* member(const JsonValue* v, std::string_view key) {
    return v != nullptr ? v->get(key) : nullptr;
}
// An object with no members counts as not an object.
[[nodiscard]] inline bool is_object(const JsonValue* v) {
    return v != nullptr && v->as_object() != nullptr && !v->as_object()->empty();
}
[[nodiscard]] inline bool is_object(const JsonValue& v) { return is_object(&v); }
[[nodiscard]] inline const std::string* string_of(const JsonValue* v) { return v != nullptr ? v->as_string() : nullptr; }
[[nodiscard]] inline std::optional<double> number_of(const JsonValue* v) {
    if (v == nullptr || v->as_number() == nullptr) return std::nullopt;
    return *v->as_number();
}
[[nodiscard]] inline const JsonValue::Array* array_of(const JsonValue* v) { return v != nullptr ? v->as_array() : nullptr; }

}  // namespace halvoren::json_access
