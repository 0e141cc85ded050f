#include "pelmora/pager/scope_match.h"

namespace pelmora {

namespace {
inline char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool ascii_eq_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

bool optional_name_eq_ignore_case(const ScopeView& scope, const EntryOwnerView& entry) {
    if (!entry.namespace_name) return false;
    if (!ascii_eq_ignore_case(*entry.namespace_name, scope.namespace_name)) return false;
    if (!scope.session_id) return true;
    if (!entry.session_id) return false;
    return *entry.session_id == *scope.session_id;
}

}  // namespace pelmora
