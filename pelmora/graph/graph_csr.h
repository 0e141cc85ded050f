// Compressed adjacency over vertex slots, built once per algorithm run so the inner loops
// read contiguous arrays instead of following each edge record. Internal to the graph module.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pelmora/graph/graph_store.h"

namespace pelmora::graph_detail {

struct Csr {
    std::vector<uint32_t> offsets;  // vertex_count + 1
    std::vector<uint32_t> targets;
    [[nodiscard]] std::span<const uint32_t> of(uint32_t v) const {
        return {targets.data() + offsets[v], targets.data() + offsets[v + 1]};
    }
};

// For each node, the far ends of its outgoing list (the records' to_id) that are nodes, in
// list order; non-nodes have empty rows.
[[nodiscard]] Csr outgoing_node_csr(const GraphStore& g);
// For each node, the near ends of its incoming list (the records' from_id) that are nodes.
[[nodiscard]] Csr incoming_node_csr(const GraphStore& g);
// Row v of the result lists every u whose row in `csr` names v, once per naming, u ascending.
[[nodiscard]] Csr transpose(const Csr& csr);

}  // namespace pelmora::graph_detail
