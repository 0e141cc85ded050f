// Token: one SQL lexer token. 134 kinds in a fixed order: 106 keywords (0..105), six
// literal kinds with a payload (106..111) and 22 punctuation kinds (112..133).
// A token owns its payload. Equality: same kind and equal payload (floats by IEEE
// rules, texts and bytes exactly).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelmora {

enum class Tok : uint8_t {
    Create, Table, If, Not, Exists, Primary, Key, Integer, Real, Text,
    Blob, Vector, Insert, Into, Values, Select, From, Where, Limit, Offset,
    Near, Top, Graph, Node, Edge, Match, Null, Update, Set, Delete,
    Drop, Alter, Add, Column, View, Begin, Commit, Rollback, Transaction, Savepoint,
    Release, Rename, To, Index, On, Join, Inner, Left, Right, Full,
    Outer, Distinct, Order, By, Asc, Desc, Count, Sum, Avg, Min,
    Max, Explain, Plan, Vacuum, Like, And, Or, Group, Having, In,
    Is, Between, As, Of, Timestamp, With, Return, Returning, Replace, Conflict,
    Do, Nothing, Ignore, Analyze, Pragma, Case, When, Then, Else, End,
    Cast, Over, Partition, RowNumber, Rank, DenseRank, Ntile, Lag, Lead, Rows,
    Unbounded, Preceding, Following, Current, Row, Algorithm, Ident, StringLit, IntLit, FloatLit,
    BlobLit, VectorLit, OpenParen, CloseParen, OpenBracket, CloseBracket, Comma, Semicolon, Equals, NotEquals,
    GreaterThan, LessThan, GreaterOrEqual, LessOrEqual, QuestionMark, Asterisk, Dot, Colon, Dash, Arrow,
    Plus, Slash, Percent, Concat,
};

inline constexpr int kTokenKindCount = 134;

// Variant name ("Select", "OpenParen", "Ident").
[[nodiscard]] const char* tok_name(Tok t);
// Canonical SQL spelling of a keyword or punctuation kind ("INTEGER", "!="); "" for literals.
[[nodiscard]] const char* tok_sql(Tok t);
[[nodiscard]] inline bool tok_is_keyword(Tok t) { return static_cast<int>(t) < static_cast<int>(Tok::Ident); }

class Token {
public:
    Token() = default;
    Token(Tok kind) : kind_(kind) {}  // keyword or punctuation
    static Token ident(std::string s) { return Token(Tok::Ident, Payload(std::in_place_index<1>, std::move(s))); }
    static Token string_lit(std::string s) { return Token(Tok::StringLit, Payload(std::in_place_index<1>, std::move(s))); }
    static Token int_lit(int64_t v) { return Token(Tok::IntLit, Payload(std::in_place_index<2>, v)); }
    static Token float_lit(double v) { return Token(Tok::FloatLit, Payload(std::in_place_index<3>, v)); }
    static Token blob_lit(std::vector<uint8_t> b) { return Token(Tok::BlobLit, Payload(std::in_place_index<4>, std::move(b))); }
    static Token vector_lit(std::vector<float> v) { return Token(Tok::VectorLit, Payload(std::in_place_index<5>, std::move(v))); }

    [[nodiscard]] Tok kind() const { return kind_; }
    [[nodiscard]] bool is(Tok k) const { return kind_ == k; }
    // Payload accessors; the caller checks kind() first.
    [[nodiscard]] const std::string& text() const { return std::get<1>(p_); }  // Ident, StringLit
    [[nodiscard]] int64_t int_value() const { return std::get<2>(p_); }
    [[nodiscard]] double float_value() const { return std::get<3>(p_); }
    [[nodiscard]] const std::vector<uint8_t>& bytes() const { return std::get<4>(p_); }
    [[nodiscard]] const std::vector<float>& floats() const { return std::get<5>(p_); }

    // Debug form: Select, Ident("users"), IntLit(42), FloatLit(1.0), BlobLit([1, 2]).
    void fmt_debug(std::string& out) const;
    [[nodiscard]] std::string debug() const;
    [[nodiscard]] bool eq(const Token& o) const;
    [[nodiscard]] Token clone() const { return *this; }
    friend bool operator==(const Token& a, const Token& b) { return a.eq(b); }

private:
    using Payload = std::variant<std::monostate, std::string, int64_t, double, std::vector<uint8_t>, std::vector<float>>;
    Token(Tok k, Payload p) : kind_(k), p_(std::move(p)) {}
    Tok kind_ = Tok::Null;
    Payload p_;
};

// SQL text of one token as the expression texts write it (keywords canonical, strings
// quoted and escaped so they lex back to the same text, floats with a fractional digit).
[[nodiscard]] std::string value_to_sql_literal(const Token& t);

// Debug forms of a whole list, "[Select, Asterisk]", for tests and tree dumps.
[[nodiscard]] std::string tokens_debug(const std::vector<Token>& toks);

}  // namespace pelmora
