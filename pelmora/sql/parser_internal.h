// Shared helpers of the parser's translation units.
#pragma once

#include <string>

#include "pelmora/sql/parser.h"
#include "pelmora/sql/sql_text.h"

namespace pelmora::detail {

inline DbError syntax(std::string msg) { return DbError::sql_syntax(std::move(msg)); }
inline std::unexpected<DbError> fail(std::string msg) { return std::unexpected(syntax(std::move(msg))); }
inline std::unexpected<DbError> end_of_input() { return fail("Unexpected end of input"); }

// False past the end, so callers can test for optional tokens without a bounds check of their own.
inline bool at(Tokens t, size_t pos, Tok k) { return pos < t.size() && t[pos].kind() == k; }
inline std::string dbg(const Token& tok) { return tok.debug(); }
// "Some(<debug>)" or "None" for an optional token.
inline std::string opt_dbg(Tokens t, size_t pos) { return pos < t.size() ? "Some(" + t[pos].debug() + ")" : "None"; }

// Bounds recursion on input; construct at every recursive entry and check ok().
class DepthGuard {
public:
    DepthGuard();
    ~DepthGuard();
    // A copied guard would run the destructor's decrement twice for a single increment.
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    [[nodiscard]] bool ok() const;
    static std::unexpected<DbError> error();
};

// Expands to several statements that declare names in the current scope, so it needs a braced
// block and cannot be the body of a bare if. The value is moved out of the result.
#define PELMORA_TRY(var, expr)              \
    auto var##_r = (expr);                  \
    if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
    auto var = std::move(*var##_r)

// The do/while makes this one statement, so it may follow an unbraced if.
#define PELMORA_CHECK(expr)                 \
    do {                                    \
        auto _r = (expr);                   \
        if (!_r) return std::unexpected(std::move(_r.error())); \
    } while (0)

// The guard lives until the enclosing scope ends, so this belongs at the top of the function body.
#define PELMORA_DEPTH()                     \
    ::pelmora::detail::DepthGuard _depth_guard; \
    if (!_depth_guard.ok()) return ::pelmora::detail::DepthGuard::error()

}  // namespace pelmora::detail
