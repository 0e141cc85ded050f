// Helpers shared by the B-tree sources.
#pragma once

#include <functional>

#include "pelmora/pager/pager.h"

namespace pelmora {

[[nodiscard]] const char* tree_too_deep_text();
// Runs `body` in the open transaction, or in one of its own (rolled back on failure).
[[nodiscard]] DbResult<void> in_own_transaction(Pager& pager, const std::function<DbResult<void>()>& body);

}  // namespace pelmora
