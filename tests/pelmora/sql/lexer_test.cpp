/*
 * Feeds SQL text to the tokenizer and compares the debug text of the tokens, or the error message,
 * with a fixed string. Float literals are also held against std::from_chars bit by bit. The render
 * tests go the other way, from tokens back to SQL text, and several lex that text again to show
 * that nothing changed on the way. The small helpers turn results into strings, so a failed check
 * prints readable text.
 */
#include "pelmora/sql/lexer.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace pelmora {
namespace {

// Folds both outcomes into one string so that a single table can hold good and bad input. A token
// list starts with "[", so the "ERR " prefix cannot be mistaken for one.
std::string lex(std::string_view sql) {
    auto r = tokenize_sql(sql);
    if (!r) return "ERR " + r.error().message();
    return tokens_debug(*r);
}

// A minus directly before a digit belongs to the number even after an operand: "5-3" is IntLit(5),
// IntLit(-3), while "a - 1" keeps its Dash. Reading the sign with the digits is also what lets
// -9223372036854775808 fit. An exponent without digits is left for the next token, so "1ex" is
// IntLit(1), Ident("ex"). Too small a float becomes a zero that keeps its sign, but too large a
// one is an error: -0.00001e314 is -1e309, beyond the range of a double.
TEST(Lexer, Table) {
    struct Case {
        std::string sql;
        // Escaped twice, once by the debug text and once by C++. The four backslashes in the row
        // for '\q' are two in the debug text and one in the token.
        const char* want;
    } cases[] = {
        {"", "[]"},
        {"  \t\n -- only a comment", "[]"},
        {"/* block */ \u3000", "[]"},
        {"1\v2\f3\r4 \u00a05\u20286", "[IntLit(1), IntLit(2), IntLit(3), IntLit(4), IntLit(5), IntLit(6)]"},
        {"1\x1f", "ERR SQL syntax error: Unexpected character in SQL input: '\x1f'"},
        {"select * FrOm Users", "[Select, Asterisk, From, Ident(\"Users\")]"},
        {"INT float Double string VARCHAR rownumber row_number", "[Integer, Real, Real, Text, Text, Ident(\"rownumber\"), RowNumber]"},
        {"a<>b != c <= d >= e < f > g", "[Ident(\"a\"), NotEquals, Ident(\"b\"), NotEquals, Ident(\"c\"), LessOrEqual, Ident(\"d\"), GreaterOrEqual, Ident(\"e\"), LessThan, Ident(\"f\"), GreaterThan, Ident(\"g\")]"},
        {"== => :: || ->", "[Equals, Equals, Equals, GreaterThan, Colon, Colon, Concat, Arrow]"},
        {"( ) [ ] , ; ? * . : + % / -", "[OpenParen, CloseParen, OpenBracket, CloseBracket, Comma, Semicolon, QuestionMark, Asterisk, Dot, Colon, Plus, Percent, Slash, Dash]"},
        {"'it''s' \"say \"\"hi\"\"\" \"a''b\" '' \"\"", "[StringLit(\"it's\"), StringLit(\"say \\\"hi\\\"\"), StringLit(\"a''b\"), StringLit(\"\"), StringLit(\"\")]"},
        {"'a\\nb' '\\q' '\\'' \"\\\"\" '\\\"' '\\\\' '\\0\\r\\t'", "[StringLit(\"a\\nb\"), StringLit(\"\\\\q\"), StringLit(\"'\"), StringLit(\"\\\"\"), StringLit(\"\\\\\\\"\"), StringLit(\"\\\\\"), StringLit(\"\\0\\r\\t\")]"},
        {"'line\nbreak'", "[StringLit(\"line\\nbreak\")]"},
        {"'open", "ERR SQL syntax error: Unterminated string literal"},
        {"'ends with \\", "ERR SQL syntax error: Unterminated string literal"},
        {"-9223372036854775808", "[IntLit(-9223372036854775808)]"},
        {"9223372036854775808", "ERR SQL syntax error: Invalid integer literal: 9223372036854775808"},
        {"-9223372036854775809", "ERR SQL syntax error: Invalid integer literal: -9223372036854775809"},
        {"1.2.3", "ERR SQL syntax error: Invalid float literal: 1.2.3"},
        {"3. 007 .5 1.5e3 12abc", "[FloatLit(3.0), IntLit(7), Dot, IntLit(5), FloatLit(1500.0), IntLit(12), Ident(\"abc\")]"},
        {"1e3 2.5E-7 -1.5e+2 7E0", "[FloatLit(1000.0), FloatLit(2.5e-7), FloatLit(-150.0), FloatLit(7.0)]"},
        {"1e 1ex 1e+ 2e-x", "[IntLit(1), Ident(\"e\"), IntLit(1), Ident(\"ex\"), IntLit(1), Ident(\"e\"), Plus, IntLit(2), Ident(\"e\"), Dash, Ident(\"x\")]"},
        {"1e-400 -1e-400 0.001e-330 0e99999999999999999999", "[FloatLit(0.0), FloatLit(-0.0), FloatLit(0.0), FloatLit(0.0)]"},
        {"1e400", "ERR SQL syntax error: Float literal out of range: 1e400"},
        {"-0.00001e314", "ERR SQL syntax error: Float literal out of range: -0.00001e314"},
        {"1.2.3e4", "ERR SQL syntax error: Invalid float literal: 1.2.3"},
        {"a-1 5-3 a - 1 x--comment\ny", "[Ident(\"a\"), IntLit(-1), IntLit(5), IntLit(-3), Ident(\"a\"), Dash, IntLit(1), Ident(\"x\"), Ident(\"y\")]"},
        {"a->b", "[Ident(\"a\"), Arrow, Ident(\"b\")]"},
        {"select /* unclosed", "[Select]"},
        {"/*/ x */ y /**/ z", "[Ident(\"y\"), Ident(\"z\")]"},
        {"größe ıNSERT _x1 x\u00b2", "[Ident(\"größe\"), Insert, Ident(\"_x1\"), Ident(\"x\u00b2\")]"},
        {"X'0A' x'' X'00fF' X 'a' Xy'b'", "[BlobLit([10]), BlobLit([]), BlobLit([0, 255]), Ident(\"X\"), StringLit(\"a\"), Ident(\"Xy\"), StringLit(\"b\")]"},
        {"X'0'", "ERR SQL syntax error: Invalid blob literal: X'0'"},
        {"X'0g'", "ERR SQL syntax error: Invalid blob literal: X'0g'"},
        {"X'0A", "ERR SQL syntax error: Unterminated string literal"},
        {"a ! b", "ERR SQL syntax error: Unexpected character in SQL input: '!'"},
        {"a!", "ERR SQL syntax error: Unexpected character in SQL input: '!'"},
        {"a | b", "ERR SQL syntax error: Unexpected character in SQL input: '|'"},
        {"#", "ERR SQL syntax error: Unexpected character in SQL input: '#'"},
        {"\\", "ERR SQL syntax error: Unexpected character in SQL input: '\\'"},
        {"\u0663", "ERR SQL syntax error: Unexpected character in SQL input: '\u0663'"},
        {"€", "ERR SQL syntax error: Unexpected character in SQL input: '€'"},
    };
    // EXPECT rather than ASSERT, so one bad row does not hide the rows after it.
    for (const auto& c : cases) EXPECT_EQ(lex(c.sql), c.want) << c.sql;
}

// Every fixed-point literal reads as the double from_chars gives it, bit for bit: short
// ones, long ones, leading and trailing zeros, halfway cases and signed zeros.
TEST(Lexer, FloatLiteralsMatchFromChars) {
    // 9007199254740993 is 2^53 + 1, exactly halfway between two doubles. Round-to-even must give
    // 9007199254740992. The 30-digit entry holds more digits than a 64-bit integer can, so it
    // cannot pass through one unharmed.
    std::vector<std::string> texts = {"0.0", "-0.0", "00.000", "3.", "-3.", "0.1", "0.3", "-0.7", "12.0",
                                      "255.0", "0.000001", "9007199254740993.0", "900719925474099.3",
                                      "999999999999999.9", "0.1234567890123456789012", "1.00000000000000000000001",
                                      "123456789012345678901234567890.5", "0.00000000000000000000000001",
                                      "4.35", "1.7976931348623157", "2.2250738585072014"};
    uint64_t x = 0x9E3779B97F4A7C15ull;  // a fixed walk of digit strings
    for (int i = 0; i < 20000; ++i) {
        // Each xorshift step is reversible, so a state that starts nonzero never becomes zero and
        // the walk cannot get stuck there.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::string t = (x & 1) ? "-" : "";
        // One to nine digits before the point and 0 to 23 after it. At least one leading digit is
        // needed, because ".5" lexes as Dot and IntLit(5), not as a float.
        const int whole = 1 + static_cast<int>((x >> 1) % 9), frac = static_cast<int>((x >> 5) % 24);
        uint64_t y = x;
        for (int d = 0; d < whole + frac; ++d) {
            // The point goes in just before the first fraction digit. With frac at 0 the loop ends
            // before d reaches whole, so no point is written here.
            if (d == whole) t += '.';
            t += static_cast<char>('0' + (y % 10));
            // Digits come off the low end of y. A 64-bit value has at most 20 of them but up to 32
            // are wanted, so y is refilled when it runs out; otherwise long literals would end in
            // zeros. Adding d makes a later refill differ from an earlier one.
            y = y / 10 == 0 ? x * 0x2545F4914F6CDD1Dull + static_cast<uint64_t>(d) : y / 10;
        }
        // Without the point the text would lex as an IntLit and fail the FloatLit check below.
        if (frac == 0) t += '.';
        texts.push_back(t);
    }
    // With an exponent, the literal is what from_chars reads in general form.
    for (const std::string t : {"1e21", "1e-300", "2.5E-7", "4.9406564584124654e-324", "1.7976931348623157e308",
                                "-0e0", "123456789e-5", "0.1e1", "9.223372036854776e+18"}) {
        double want = 0;
        std::from_chars(t.data(), t.data() + t.size(), want, std::chars_format::general);
        auto r = tokenize_sql(t);
        // Must be an ASSERT: the next line reads element 0 as a float, which needs a result
        // holding one FloatLit.
        ASSERT_TRUE(r && r->size() == 1 && (*r)[0].is(Tok::FloatLit)) << t;
        // Compares bits because == holds 0.0 and -0.0 equal, and a lost sign in "-0e0" would go
        // unseen.
        EXPECT_EQ(std::bit_cast<uint64_t>((*r)[0].float_value()), std::bit_cast<uint64_t>(want)) << t;
    }
    for (const std::string& t : texts) {
        double want = 0;
        std::from_chars(t.data(), t.data() + t.size(), want, std::chars_format::fixed);
        auto r = tokenize_sql(t);
        ASSERT_TRUE(r && r->size() == 1 && (*r)[0].is(Tok::FloatLit)) << t;
        EXPECT_EQ(std::bit_cast<uint64_t>((*r)[0].float_value()), std::bit_cast<uint64_t>(want)) << t;
    }
}

// Both helpers dereference the result unchecked, so the text passed in must lex.
std::string canon(std::string_view sql) { return render_tokens_canonical(*tokenize_sql(sql)); }
std::string expr(std::string_view sql) { return tokens_to_text(*tokenize_sql(sql)); }

// In these rows the two forms differ just in the space before the bracket of a call: "COUNT (*)"
// against "COUNT(*)", while "IN (" keeps its space in both. "1 . 5" comes out as "1 .5", since
// closing the gap would turn three tokens into one float. "x-5" comes out as "x -5" because the
// lexer had already made the 5 negative.
TEST(Render, CanonicalAndExpressionText) {
    struct Case {
        const char* sql;
        const char* canonical;
        const char* expression;
    } cases[] = {
        {"", "", ""},
        {"select  count ( * )  from users -- all", "SELECT COUNT (*) FROM users", "SELECT COUNT(*) FROM users"},
        {"x<>1", "x != 1", "x != 1"},
        {"a varchar, b int, c double", "a TEXT, b INTEGER, c REAL", "a TEXT, b INTEGER, c REAL"},
        {"'it''s' \"dq\" 'say \"x\"'", "'it''s' 'dq' 'say \"x\"'", "'it''s' 'dq' 'say \"x\"'"},
        {"lower(name) IN (1, 2) cast(x as int)", "lower (name) IN (1, 2) CAST (x AS INTEGER)", "lower(name) IN (1, 2) CAST(x AS INTEGER)"},
        {"x-5 users . name a : b v[1]", "x -5 users.name a : b v [1]", "x -5 users.name a : b v [1]"},
        {"2.0 2.5 -0.0 3.", "2.0 2.5 -0.0 3.0", "2.0 2.5 -0.0 3.0"},
        {"1 . 5 1.5 .x", "1 .5 1.5 .x", "1 .5 1.5 .x"},
        {"'a\\\\b'", "'a\\\\b'", "'a\\\\b'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canon(c.sql), c.canonical) << c.sql;
        EXPECT_EQ(expr(c.sql), c.expression) << c.sql;
    }
}

TEST(Render, PayloadTokens) {
    // Built by hand because "[" lexes as a bracket token, so SQL text like "[1.0]" does not come
    // back as a VectorLit. The two renderers write vector components differently (1.0 and 1e-5
    // against 1 and 0.00001) but agree on plain floats, which get no exponent.
    std::vector<Token> t{Token::blob_lit({0x00, 0x10, 0xFF}), Token::blob_lit({}), Token::vector_lit({1.0f, 0.5f}),
                         Token::vector_lit({0.00001f}), Token::vector_lit({}), Token::float_lit(1e20),
                         Token::float_lit(1e-7)};
    EXPECT_EQ(render_tokens_canonical(t),
              "X'0010FF' X'' [1.0, 0.5] [1e-5] [] 100000000000000000000.0 0.0000001");
    EXPECT_EQ(tokens_to_text(t), "X'0010FF' X'' [1, 0.5] [0.00001] [] 100000000000000000000.0 0.0000001");
    std::vector<Token> big{Token::float_lit(1.7976931348623157e308)};
    std::string s = render_tokens_canonical(big);
    EXPECT_EQ(s.size(), 311u);  // 309 digits and ".0"
    // The written-out digits must read back as the largest finite double, neither rounded nor
    // refused as out of range.
    EXPECT_EQ(tokens_debug(*tokenize_sql(s)), tokens_debug(big));
}

// Texts with backslashes and quotes come back as the same string literal.
TEST(Render, StringLiteralsRoundTrip) {
    // The second text is a, backslash, n, b. A renderer that left its backslash single would have
    // it read back as a newline.
    const char* texts[] = {"it's", "a\\nb", "\\", "\\'", "'\\", "x\\\\y", "\"", "line\nfeed", "\\0"};
    for (const char* t : texts) {
        std::vector<Token> toks{Token::string_lit(t)};
        auto back = tokenize_sql(render_tokens_canonical(toks));
        ASSERT_TRUE(back.has_value()) << t;
        EXPECT_EQ(tokens_debug(*back), tokens_debug(toks));
        EXPECT_EQ(tokens_debug(*tokenize_sql(tokens_to_text(toks))), tokens_debug(toks));
    }
}

TEST(TokenForms, DebugAndEquality) {
    EXPECT_EQ(Token(Tok::Comma).debug(), "Comma");
    EXPECT_EQ(Token::ident("users").debug(), "Ident(\"users\")");
    EXPECT_EQ(Token::int_lit(42).debug(), "IntLit(42)");
    EXPECT_EQ(Token::float_lit(1.0).debug(), "FloatLit(1.0)");
    EXPECT_EQ(Token::blob_lit({1, 2}).debug(), "BlobLit([1, 2])");
    EXPECT_EQ(Token::vector_lit({1.5f, 1e-5f}).debug(), "VectorLit([1.5, 1e-5])");
    // Token equality follows IEEE rules for floats, so a NaN token does not even equal one built
    // the same way.
    EXPECT_FALSE(Token::float_lit(NAN) == Token::float_lit(NAN));
    EXPECT_TRUE(Token::float_lit(0.0) == Token::float_lit(-0.0));
    EXPECT_TRUE(Token(Tok::Comma) == Token(Tok::Comma));
    // The kind takes part in equality: the same number or the same text under another kind is a
    // different token.
    EXPECT_FALSE(Token::int_lit(1) == Token::float_lit(1.0));
    EXPECT_FALSE(Token::ident("a") == Token::string_lit("a"));
    EXPECT_FALSE(Token::ident("a") == Token::ident("A"));
    // Wrapping the expected name in std::string makes this a comparison of characters, not of
    // pointers.
    EXPECT_EQ(tok_name(Tok::Concat), std::string("Concat"));
}

}  // namespace
}  // namespace pelmora
