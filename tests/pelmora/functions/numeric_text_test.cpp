/*
 * Pins down which texts the number readers accept: one takes decimal floating-point text, the
 * others take plain digits with an optional plus. Refusal is an empty result, never a partial
 * read.
 */
#include "pelmora/functions/numeric_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pelmora {
namespace {

TEST(NumericText, ReadsTheDecimalForm) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        double value;
    };
    // Out-of-range exponents are accepted: 1e400 becomes infinity and 1e-400 becomes 0, while a
    // zero mantissa stays 0 even with a huge exponent.
    const Case ok[] = {
        {"2.7", 2.7}, {" 2.7 ", 2.7}, {"\xE3\x80\x80-3\xC2\xA0", -3}, {"+1.5", 1.5}, {"1.", 1}, {".5", 0.5},
        {"1e3", 1000}, {"1E+3", 1000}, {"25e-1", 2.5}, {"inf", inf}, {"-Infinity", -inf}, {"1e400", inf},
        {"-1e400", -inf}, {"1e-400", 0}, {"0.000e999999999999", 0}, {"007", 7},
    };
    for (const Case& c : ok) {
        auto v = read_decimal_number(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(*v, c.value) << c.text;
    }
    // NaN equals nothing, itself included, so it cannot sit in the table above.
    EXPECT_TRUE(std::isnan(*read_decimal_number("NaN")));
    for (const char* bad : {"", " ", "abc", "1 2", "0x10", "1,000", ".", "+", "1e", "1e+", "nan(1)", "infx", "--1",
                            "1.2.3", "e5"}) {
        EXPECT_FALSE(read_decimal_number(bad).has_value()) << bad;
    }
}

TEST(NumericText, ReadsUnsignedParts) {
    EXPECT_EQ(read_u32_decimal("+007"), 7u);
    EXPECT_EQ(read_u32_decimal("4294967295"), 4294967295u);
    EXPECT_FALSE(read_u32_decimal("4294967296"));
    EXPECT_FALSE(read_u32_decimal(""));
    EXPECT_FALSE(read_u32_decimal("+"));
    EXPECT_FALSE(read_u32_decimal("1a"));
    EXPECT_FALSE(read_u32_decimal(" 1"));
    // The signed reader stops at 2147483647, so 2147483648 is refused rather than wrapped.
    EXPECT_EQ(read_i32_plus_decimal("2147483647"), 2147483647);
    EXPECT_FALSE(read_i32_plus_decimal("2147483648"));
}

}  // namespace
}  // namespace pelmora
