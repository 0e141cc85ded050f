// Reading numbers out of text for the built-in functions: Unicode white-space trimming and
// the strict decimal floating-point form. Locale independent.
#pragma once

#include <optional>
#include <string_view>

namespace pelmora {

// Removes Unicode White_Space characters from both ends.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// The numeric reading of a text: trimmed, then an optional sign and either digits with an
// optional point and fraction (at least one digit) and an optional exponent, or inf,
// infinity or nan in any letter case. Out-of-range values become infinities (or zero when
// too small); rounding is to nearest. Anything else gives none.
[[nodiscard]] std::optional<double> read_decimal_number(std::string_view text);

// An unsigned 32-bit decimal with an optional leading '+': at least one digit, digits only,
// no overflow.
[[nodiscard]] std::optional<uint32_t> read_u32_decimal(std::string_view text);
// The same for a signed 32-bit decimal (the sign can only be '+').
[[nodiscard]] std::optional<int32_t> read_i32_plus_decimal(std::string_view text);

}  // namespace pelmora
