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

// A handle's cache keyed by exact SQL text: (text, value) pairs, oldest first, at most 32; a
// hit does not move its pair, so eviction follows insertion order. Its mutex is held only for
// a lookup or an insertion, never together with a database lock. Values never change once
// stored and are shared with every call using them.
template <typename T>
class TextKeyedCache {
public:
    [[nodiscard]] std::shared_ptr<const T> find(std::string_view sql) const {
        std::lock_guard lock(mutex_);
        return find_locked(sql);
    }
    // Stores the value unless the text is present already (another thread was first); the
    // value in the cache afterwards is returned.
    std::shared_ptr<const T> insert(std::string_view sql, std::shared_ptr<const T> value) {
        std::lock_guard lock(mutex_);
        if (auto present = find_locked(sql)) return present;
        if (entries_.size() >= kInsertPlanCacheCapacity) entries_.erase(entries_.begin());
        entries_.emplace_back(std::string(sql), value);
        return value;
    }
    // The cached texts, oldest first.
    [[nodiscard]] std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        out.reserve(entries_.size());
        for (const auto& e : entries_) out.push_back(e.first);
        return out;
    }

private:
    [[nodiscard]] std::shared_ptr<const T> find_locked(std::string_view sql) const {
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
            if (it->first == sql) return it->second;
        return nullptr;
    }
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::shared_ptr<const T>>> entries_;  // guarded by mutex_
};

// The handle's insert plans.
using InsertPlanCache = TextKeyedCache<InsertPlan>;

// The tokens of the other parameterised texts a handle ran: lexing depends on the text
// alone, so a repeated text is bound and parsed from them without lexing it again. Texts
// longer than this are lexed each time (they would hold their tokens in memory).
using TokenListCache = TextKeyedCache<std::vector<Token>>;
inline constexpr size_t kTokenListCacheMaxText = 4096;

}  // namespace pelmora
