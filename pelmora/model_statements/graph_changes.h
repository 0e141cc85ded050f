// After a graph CREATE, only what the statement added or changed is written back: these
// walk the store's nodes and edges in enumeration order and hand out the next one to write.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "pelmora/catalog/graph_tables.h"

namespace pelmora {

// The next edge (a copy) whose id is not in `existing`; `rest` moves past it. None at the end.
[[nodiscard]] std::optional<Edge> next_new_edge(std::span<const Edge* const>& rest,
                                                const std::unordered_set<uint64_t>& existing);

// The next node (a copy) that `stored` lacks, or whose label, properties text or vector
// differs from the stored one (components compared with ==, so a NaN always differs; an
// absent vector equals only an absent vector); `rest` moves past it. None at the end.
[[nodiscard]] std::optional<Node> next_changed_node(std::span<const Node* const>& rest,
                                                    const std::unordered_map<uint64_t, Node>& stored);

}  // namespace pelmora
