#include "pelmora/memory/memory_scope.h"

#include <algorithm>

#include "platform/unicode.h"

namespace pelmora {

namespace {

bool same(const std::optional<std::string>& want, const std::optional<std::string>& have) {
    return !want || (have && *have == *want);
}

// Everything but the tags and the namespace, which the callers compare lower-cased.
bool exact_fields_match(const MemoryDeleteFilter& f, const MemoryEntry& e) {
    if (!same(f.session_id, e.session_id) || !same(f.external_id, e.external_id) ||
        !same(f.source_version, e.source_version))
        return false;
    return !(f.keep_source_version && e.source_version && *e.source_version == *f.keep_source_version);
}

}  // namespace

bool memory_delete_filter_matches(const MemoryDeleteFilter& f, const MemoryEntry& e) {
    if (f.namespace_name &&
        (!e.namespace_name || platform::to_lower(*e.namespace_name) != platform::to_lower(*f.namespace_name)))
        return false;
    if (!exact_fields_match(f, e)) return false;
    if (f.tags.empty()) return true;
    return std::any_of(e.tags.begin(), e.tags.end(), [&](const std::string& t) {
        const std::string lower = platform::to_lower(t);
        return std::any_of(f.tags.begin(), f.tags.end(),
                           [&](const std::string& w) { return platform::to_lower(w) == lower; });
    });
}

std::vector<uint64_t> select_memory_entries(const MemoryIndex& index, const MemoryDeleteFilter& f) {
    // The key index holds the tags and namespaces lower-cased the same way, so it names
    // exactly the entries those conditions select.
    const MemoryIdSet* ns_set = nullptr;
    if (f.namespace_name) {
        auto it = index.key_index.find(MemoryKey{KeyKind::Namespace, platform::to_lower(*f.namespace_name)});
        if (it == index.key_index.end()) return {};
        ns_set = &it->second;
    }
    std::vector<uint64_t> out;
    auto consider = [&](uint64_t id) {
        if (ns_set && !ns_set->contains(id)) return;
        auto e = index.entries.find(id);
        if (e != index.entries.end() && exact_fields_match(f, e->second)) out.push_back(id);
    };
    if (!f.tags.empty()) {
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
