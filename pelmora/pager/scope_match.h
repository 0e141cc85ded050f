// Whether a stored memory entry lies inside a scoped handle's owner boundary: namespaces
// equal up to ASCII letter case, and, when the scope names a session, the same session id
// byte for byte. The memory layer passes views of its MemoryScope and MemoryEntry.
#pragma once

#include <optional>
#include <string_view>

namespace pelmora {

struct ScopeView {
    std::string_view namespace_name;
    std::optional<std::string_view> session_id;
};

struct EntryOwnerView {
    std::optional<std::string_view> namespace_name;
    std::optional<std::string_view> session_id;
};

[[nodiscard]] bool optional_name_eq_ignore_case(const ScopeView& scope, const EntryOwnerView& entry);

}  // namespace pelmora
