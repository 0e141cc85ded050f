// The selection of a memory delete.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pelmora/memory/memory_index.h"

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

[[nodiscard]] bool memory_delete_filter_matches(const MemoryDeleteFilter& filter, const MemoryEntry& entry);
// The ids of the entries the filter selects, in no particular order.
[[nodiscard]] std::vector<uint64_t> select_memory_entries(const MemoryIndex& index, const MemoryDeleteFilter& filter);

}  // namespace pelmora
