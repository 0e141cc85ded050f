// Reading the store tables' result rows by column name (ASCII case ignored). A missing
// column or a value of another kind never fails a read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pelmora/pelmora.h"

namespace halvoren {

// The column's text; empty when missing or not text.
[[nodiscard]] inline std::string row_text(const pelmora::Row& row, std::string_view column) {
    const pelmora::Value* v = row.value_by_name(column);
    return v && v->kind() == pelmora::Value::Kind::Text ? v->as_text() : std::string();
}

// The column's integer, negative values as 0; 0 when missing or not an integer.
[[nodiscard]] inline uint64_t row_integer(const pelmora::Row& row, std::string_view column) {
    const pelmora::Value* v = row.value_by_name(column);
    if (!v || v->kind() != pelmora::Value::Kind::Integer || v->as_integer() < 0) return 0;
    return static_cast<uint64_t>(v->as_integer());
}

}  // namespace halvoren
