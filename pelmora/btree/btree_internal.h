// Helpers shared by the B-tree sources.
#pragma once

#include "pelmora/pager/pager.h"

namespace pelmora {

[[nodiscard]] const char* tree_too_deep_text();
// The most pages read_ahead_from asks for at once.
inline constexpr uint32_t kReadAheadRun = 32;
// Asks the pager to read `first` and the pages after it (`count` in all, at most
// kReadAheadRun) in one call, for a walk that will most likely want them next.
void read_ahead_from(Pager& pager, uint32_t first, uint32_t count = kReadAheadRun);
// Runs `body` in the open transaction, or in one of its own (rolled back on failure).
// A template, so a row's insert builds no function object.
template <typename F>
[[nodiscard]] DbResult<void> in_own_transaction(Pager& pager, F&& body) {
    // A read-only pager refuses the change itself, with the operation it refused.
    if (pager.in_transaction() || pager.read_only()) return body();
    if (auto b = pager.begin_transaction(); !b) return b;
    auto r = body();
    if (!r) {
        (void)pager.rollback();
        return r;
    }
    if (auto c = pager.commit(); !c) {
        (void)pager.rollback();
        return c;
    }
    return {};
}

}  // namespace pelmora
