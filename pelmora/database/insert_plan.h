// Insert plans: the recognised shape of a plain parameterised INSERT text, so a repeated
// text runs without lexing, binding or parsing again.
//
// The shape is exactly INSERT INTO t [(a, b, ...)] VALUES (?, ?, ...) [;] with "?N"
// allowed for the Nth placeholder. A plan never changes once built and is shared between
// the handle's cache and every call running it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelmora/sql/token.h"

namespace pelmora {

struct InsertPlan {
    std::string table;                               // as written
    std::optional<std::vector<std::string>> columns;  // as written; none: the table's columns in order
    uint64_t placeholder_count = 0;                  // at least 1
};

// The plan of a token list of exactly the template's shape, else none. A "?N" whose N is
// not its position does not match, so binding reports it.
[[nodiscard]] std::optional<InsertPlan> match_insert_template(std::span<const Token> toks);

inline constexpr size_t kInsertPlanCacheCapacity = 32;

// The handle's plan cache: (exact SQL text, plan) pairs, oldest first, at most 32; a hit
// does not move its pair, so eviction follows insertion order. Its mutex is held only
// for a lookup or an insertion, never together with a database lock.
class InsertPlanCache {
public:
    [[nodiscard]] std::shared_ptr<const InsertPlan> find(std::string_view sql) const;
    // Stores the plan unless the text is present already (another thread was first); the
    // plan in the cache afterwards is returned.
    std::shared_ptr<const InsertPlan> insert(std::string_view sql, std::shared_ptr<const InsertPlan> plan);
    // The cached texts, oldest first.
    [[nodiscard]] std::vector<std::string> texts() const;

private:
    [[nodiscard]] std::shared_ptr<const InsertPlan> find_locked(std::string_view sql) const;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::shared_ptr<const InsertPlan>>> entries_;  // guarded by mutex_
};

}  // namespace pelmora
