// The owner scope of a handle and the selection of a memory delete.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pelmora/memory/memory_index.h"
#include "pelmora/memory/memory_search.h"

namespace pelmora {

// An entry is selected when it meets every condition given. An entry lacking the field a
// condition names does not meet it, except for keep_source_version, which an entry
// without a source version meets.
struct MemoryDeleteFilter {
    std::vector<std::string> tags;  // any of them, both sides lower-cased; empty: no condition
    std::optional<std::string> namespace_name;  // both sides lower-cased
    std::optional<std::string> session_id;
    std::optional<std::string> external_id;
    std::optional<std::string> source_version;
    std::optional<std::string> keep_source_version;  // entries with this source version stay
    bool all = false;                                // no condition of its own
};

// The owner of a scoped handle: every memory request made through it is narrowed to this
// namespace and, when given, this session.
struct MemoryScope {
    std::string namespace_name;
    std::optional<std::string> session_id;  // none: any session of the namespace

    struct Owner {
        std::string namespace_name;
        std::optional<std::string> session_id;
    };
    // The namespace and session a request is to use: always the owner's namespace (a
    // requested one must match it up to ASCII case), the owner's session when it has one
    // (a requested one must then be byte-equal), else the requested one. Refusals are
    // PermissionDenied.
    [[nodiscard]] DbResult<Owner> check(const std::optional<std::string>& namespace_name,
                                        const std::optional<std::string>& session_id) const;
    [[nodiscard]] DbResult<MemoryDocument> scope_insert(const MemoryDocument& doc) const;
    [[nodiscard]] DbResult<MemorySearchRequest> scope_search(const MemorySearchRequest& request) const;
    // Also refuses `all`, which a scoped handle may not ask for.
    [[nodiscard]] DbResult<MemoryDeleteFilter> scope_delete(const MemoryDeleteFilter& filter) const;
    [[nodiscard]] DbResult<RecallOptions> scope_recall(const RecallOptions& options) const;
    // Whether a stored entry lies inside the scope.
    [[nodiscard]] bool contains(const MemoryEntry& entry) const;
};

[[nodiscard]] bool memory_delete_filter_matches(const MemoryDeleteFilter& filter, const MemoryEntry& entry);
// The ids of the entries the filter selects, in no particular order.
[[nodiscard]] std::vector<uint64_t> select_memory_entries(const MemoryIndex& index, const MemoryDeleteFilter& filter);

}  // namespace pelmora
