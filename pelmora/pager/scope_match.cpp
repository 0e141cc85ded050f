/*
 * Decides whether an entry belongs to a scope; an entry without a namespace never matches.
 */
#include "pelmora/pager/scope_match.h"

#include "platform/ascii_text.h"

namespace pelmora {

bool optional_name_eq_ignore_case(const ScopeView& scope, const EntryOwnerView& entry) {
    if (!entry.namespace_name) return false;
    if (!platform::ascii_equals_ignore_case(*entry.namespace_name, scope.namespace_name)) return false;
    // A scope without a session accepts entries from any session.
    if (!scope.session_id) return true;
    if (!entry.session_id) return false;
    return *entry.session_id == *scope.session_id;
}

}  // namespace pelmora
