/*
 * Narrows memory requests to an owner and picks the entries a delete applies to. A request is
 * copied, its namespace and session are checked against the scope, and the resulting owner is
 * written over them; a refusal returns an error instead of a request. Deletion can test a single
 * entry or select ids through the key index, and both ways share the exact-field test, so a change
 * to one way's tag or namespace rules must be mirrored in the other.
 */
#include "pelmora/memory/memory_scope.h"

#include <algorithm>

#include "pelmora/catalog/catalog.h"
#include "pelmora/pager/scope_match.h"
#include "platform/unicode.h"

namespace pelmora {

namespace {

// An absent condition passes; a given one needs the field present with equal bytes.
bool same(const std::optional<std::string>& want, const std::optional<MemoryText>& have) {
    return !want || (have && std::string_view(*have) == *want);
}

// Everything but the tags and the namespace, which the callers compare lower-cased.
bool exact_fields_match(const MemoryDeleteFilter& f, const MemoryEntry& e) {
    if (!same(f.session_id, e.session_id) || !same(f.external_id, e.external_id) ||
        !same(f.source_version, e.source_version))
        return false;
    // The one inverted condition: keeping "v2" spares entries at "v2" and selects those at "v1" or
    // with no version.
    return !(f.keep_source_version && e.source_version && std::string_view(*e.source_version) == *f.keep_source_version);
}

}  // namespace

DbResult<MemoryScope::Owner> MemoryScope::check(const std::optional<std::string>& ns,
                                                const std::optional<std::string>& session) const {
    if (ns && !ascii_name_eq(*ns, namespace_name))
        return std::unexpected(DbError::permission_denied("Namespace '" + *ns + "' is outside scoped owner boundary '" +
                                                          namespace_name + "'"));
    if (session_id && session && *session != *session_id)
        return std::unexpected(
            DbError::permission_denied("Session '" + *session + "' is outside scoped owner session boundary"));
    // The owner's own spelling goes on, so a request for "Team" under the owner "team" continues
    // as "team". If neither side names a session, the request stays open to the whole namespace.
    return Owner{namespace_name, session_id ? session_id : session};
}

namespace {

// Serves any request type with these two fields. The request is taken by value, so the caller's
// object stays unchanged.
template <typename Request>
DbResult<Request> narrowed(const MemoryScope& scope, Request request) {
    auto owner = scope.check(request.namespace_name, request.session_id);
    if (!owner) return std::unexpected(owner.error());
    request.namespace_name = std::move(owner->namespace_name);
    request.session_id = std::move(owner->session_id);
    return request;
}

}  // namespace

DbResult<MemoryDocument> MemoryScope::scope_insert(const MemoryDocument& doc) const { return narrowed(*this, doc); }
DbResult<MemorySearchRequest> MemoryScope::scope_search(const MemorySearchRequest& r) const {
    return narrowed(*this, r);
}
DbResult<RecallOptions> MemoryScope::scope_recall(const RecallOptions& o) const { return narrowed(*this, o); }
DbResult<MemoryDeleteFilter> MemoryScope::scope_delete(const MemoryDeleteFilter& f) const {
    // Refused even when other conditions accompany it, before the owner is checked.
    if (f.all)
        return std::unexpected(
            DbError::permission_denied("Global all=true deletion is forbidden on a scoped memory connection"));
    return narrowed(*this, f);
}

bool MemoryScope::contains(const MemoryEntry& e) const {
    // Both views borrow strings from the scope and the entry, so they must not outlive this call.
    ScopeView scope{namespace_name, session_id ? std::optional<std::string_view>(*session_id) : std::nullopt};
    EntryOwnerView owner{e.namespace_name ? std::optional<std::string_view>(*e.namespace_name) : std::nullopt,
                         e.session_id ? std::optional<std::string_view>(*e.session_id) : std::nullopt};
    return optional_name_eq_ignore_case(scope, owner);
}

bool memory_delete_filter_matches(const MemoryDeleteFilter& f, const MemoryEntry& e) {
    if (f.namespace_name &&
        (!e.namespace_name || platform::to_lower(*e.namespace_name) != platform::to_lower(*f.namespace_name)))
        return false;
    if (!exact_fields_match(f, e)) return false;
    if (f.tags.empty()) return true;
    return std::any_of(e.tags.begin(), e.tags.end(), [&](const MemoryText& t) {
        const std::string lower = platform::to_lower(t);
        return std::any_of(f.tags.begin(), f.tags.end(),
                           [&](const std::string& w) { return platform::to_lower(w) == lower; });
    });
}

// Starts from the tagged entries if there are tags, else from the namespace's, and walks all
// entries only when neither is given. The `all` flag is not read here.
std::vector<uint64_t> select_memory_entries(const MemoryIndex& index, const MemoryDeleteFilter& f) {
    // The key index holds the tags and namespaces lower-cased the same way, so it names
    // exactly the entries those conditions select.
    const MemoryIdSet* ns_set = nullptr;
    if (f.namespace_name) {
        auto it = index.key_index.find(MemoryKey{KeyKind::Namespace, platform::to_lower(*f.namespace_name)});
        if (it == index.key_index.end()) return {};
        // Null means no namespace condition; an unknown namespace has already returned an empty
        // selection.
        ns_set = &it->second;
    }
    std::vector<uint64_t> out;
    auto consider = [&](uint64_t id) {
        if (ns_set && !ns_set->contains(id)) return;
        auto e = index.entries.find(id);
        if (e != index.entries.end() && exact_fields_match(f, e->second)) out.push_back(id);
    };
    if (!f.tags.empty()) {
        // A set, so an entry carrying two of the requested tags is selected once.
        MemoryIdSet tagged;
        for (const auto& t : f.tags) {
            auto it = index.key_index.find(MemoryKey{KeyKind::Tag, platform::to_lower(t)});
            if (it != index.key_index.end()) tagged.insert(it->second.begin(), it->second.end());
        }
        for (uint64_t id : tagged) consider(id);
    } else if (ns_set) {
        for (uint64_t id : *ns_set) consider(id);
    } else {
        for (const auto& [id, e] : index.entries) consider(id);
    }
    return out;
}

}  // namespace pelmora
