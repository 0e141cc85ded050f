/*
 * Turns graph nodes, edges and adjacency lists into JSON text and back, and keeps them as rows of
 * three system tables. The upsert functions serialize first, then obtain the table's root page and
 * write the row under the node's or edge's id. An edge write also updates the adjacency rows of
 * both endpoints, reading each one back before rewriting it. Loading goes the other way, passing
 * decoded nodes and then decoded edges to a GraphSink, and does not touch the adjacency table.
 */
#include "pelmora/catalog/graph_tables.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "pelmora/catalog/record_json.h"

namespace pelmora {

using namespace catalog_json;
using json::FieldMode;
using json::FieldSpec;

namespace {

// Position matters here: deserialize_node's callback receives an index into this table and
// switches on it, so reordering entries means renumbering the cases. The same holds for the edge
// and adjacency tables below.
constexpr std::array<FieldSpec, 4> kNodeFields{{
    {"id", FieldMode::Required},
    {"label", FieldMode::Required},
    {"properties", FieldMode::Required},
    {"vector", FieldMode::Defaulted},
}};
constexpr std::array<FieldSpec, 6> kEdgeFields{{
    {"id", FieldMode::Required},
    {"from_id", FieldMode::Required},
    {"to_id", FieldMode::Required},
    {"label", FieldMode::Required},
    {"weight", FieldMode::Required},
    {"properties", FieldMode::Required},
}};
constexpr std::array<FieldSpec, 2> kAdjFields{{
    {"outgoing_edges", FieldMode::Required},
    {"incoming_edges", FieldMode::Required},
}};

// An error inside an element ends the read and is returned in place of the ids gathered so far, so
// callers never see a partial list.
JsonResult<std::vector<uint64_t>> read_ids(JsonReader& r) {
    std::vector<uint64_t> out;
    auto res = r.read_seq([&]() -> JsonResult<void> {
        auto v = r.read_unsigned(UINT64_MAX, "u64");
        if (!v) return std::unexpected(v.error());
        out.push_back(*v);
        return {};
    });
    if (!res) return std::unexpected(res.error());
    return out;
}

// An empty list is still written, as [], because both adjacency fields are Required when the row
// is read back.
void write_ids(JsonWriter& w, const std::vector<uint64_t>& ids) {
    w.begin_array();
    for (uint64_t id : ids) w.u64(id);
    w.end_array();
}

DbResult<uint32_t> graph_root(Catalog& catalog, CatalogStorage& store, const char* name) {
    return catalog.ensure_system_table(store, name, graph_table_columns());
}

}  // namespace

std::vector<ColumnDef> graph_table_columns() { return key_payload_columns(DataType::Kind::Text); }

DbResult<std::string> serialize_node(const Node& n) {
    // JSON has no literal for NaN or infinity, so a vector such as {1.0, inf} is refused before
    // any text is built. An empty vector passes the test, since any_of over no elements is false.
    if (n.vector && std::any_of(n.vector->begin(), n.vector->end(), [](float f) { return !std::isfinite(f); })) {
        return std::unexpected(DbError::constraint(fmt::format("Graph node #{}: vector components must be finite", n.id)));
    }
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("id");
    w.u64(n.id);
    w.key("label");
    w.string(n.label);
    w.key("properties");
    w.string(n.properties);
    w.key("vector");
    // Absent and empty stay distinct: no vector becomes null, an engaged but empty one becomes [].
    // deserialize_node keeps that difference.
    if (n.vector) {
        w.begin_array();
        for (float f : *n.vector) w.f32(f);
        w.end_array();
    } else {
        w.null();
    }
    w.end_object();
    return out;
}

DbResult<std::string> serialize_edge(const Edge& e) {
    // Same rule as for node vectors: the weight has to be representable as a JSON number.
    if (!std::isfinite(e.weight)) {
        return std::unexpected(DbError::constraint(fmt::format("Graph edge #{}: weight must be finite", e.id)));
    }
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("id");
    w.u64(e.id);
    w.key("from_id");
    w.u64(e.from_id);
    w.key("to_id");
    w.u64(e.to_id);
    w.key("label");
    w.string(e.label);
    w.key("weight");
    w.f32(e.weight);
    w.key("properties");
    w.string(e.properties);
    w.end_object();
    return out;
}

// Holds only integer ids, so unlike the node and edge writers it has nothing to refuse and returns
// a plain string.
std::string serialize_graph_adjacency(const GraphAdjacencyRecord& a) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("outgoing_edges");
    write_ids(w, a.outgoing_edges);
    w.key("incoming_edges");
    write_ids(w, a.incoming_edges);
    w.end_object();
    return out;
}

JsonResult<Node> deserialize_node(std::string_view payload) {
    return read_whole(payload, [](JsonReader& r) -> JsonResult<Node> {
        Node n;
        auto ok = r.read_record({"Node", kNodeFields}, [&](size_t i) -> JsonResult<void> {
            switch (i) {
                case 0: PELMORA_JSON_TRY_SET(n.id, r.read_unsigned(UINT64_MAX, "u64")); break;
                case 1: PELMORA_JSON_TRY_SET(n.label, r.read_string()); break;
                case 2: PELMORA_JSON_TRY_SET(n.properties, r.read_string()); break;
                default: {
                    // Null leaves n.vector disengaged, its default; the break leaves the switch
                    // and the field counts as read.
                    if (r.take_null()) break;
                    std::vector<float> v;
                    auto res = r.read_seq([&]() -> JsonResult<void> {
                        auto f = r.read_f32();
                        if (!f) return std::unexpected(f.error());
                        v.push_back(*f);
                        return {};
                    });
                    if (!res) return res;
                    // Assigned only once the whole sequence has been read, so [] yields an engaged
                    // vector of size 0.
                    n.vector = std::move(v);
                    break;
                }
            }
            return {};
        });
        if (!ok) return std::unexpected(ok.error());
        return n;
    });
}

JsonResult<Edge> deserialize_edge(std::string_view payload) {
    return read_whole(payload, [](JsonReader& r) -> JsonResult<Edge> {
        Edge e;
        auto ok = r.read_record({"Edge", kEdgeFields}, [&](size_t i) -> JsonResult<void> {
            switch (i) {
                case 0: PELMORA_JSON_TRY_SET(e.id, r.read_unsigned(UINT64_MAX, "u64")); break;
                case 1: PELMORA_JSON_TRY_SET(e.from_id, r.read_unsigned(UINT64_MAX, "u64")); break;
                case 2: PELMORA_JSON_TRY_SET(e.to_id, r.read_unsigned(UINT64_MAX, "u64")); break;
                case 3: PELMORA_JSON_TRY_SET(e.label, r.read_string()); break;
                case 4: PELMORA_JSON_TRY_SET(e.weight, r.read_f32()); break;
                default: PELMORA_JSON_TRY_SET(e.properties, r.read_string()); break;
            }
            return {};
        });
        if (!ok) return std::unexpected(ok.error());
        return e;
    });
}

JsonResult<GraphAdjacencyRecord> deserialize_graph_adjacency(std::string_view payload) {
    return read_whole(payload, [](JsonReader& r) -> JsonResult<GraphAdjacencyRecord> {
        GraphAdjacencyRecord a;
        auto ok = r.read_record({"GraphAdjacencyRecord", kAdjFields}, [&](size_t i) -> JsonResult<void> {
            // The macro sits unbraced between if and else, so it must expand to a single statement
            // for the else to bind.
            if (i == 0) PELMORA_JSON_TRY_SET(a.outgoing_edges, read_ids(r));
            else PELMORA_JSON_TRY_SET(a.incoming_edges, read_ids(r));
            return {};
        });
        if (!ok) return std::unexpected(ok.error());
        return a;
    });
}

// The id is stored twice, as the row key and inside the JSON; both come from node.id and must
// agree, because loading uses the one in the JSON.
DbResult<void> upsert_graph_node(Catalog& catalog, CatalogStorage& store, const Node& node) {
    auto text = serialize_node(node);
    if (!text) return std::unexpected(text.error());
    auto root = graph_root(catalog, store, kGraphNodesTable);
    if (!root) return std::unexpected(root.error());
    return store.insert(*root, node.id, *text);
}

DbResult<GraphAdjacencyRecord> read_graph_adjacency(CatalogStorage& store, uint32_t adj_root, uint64_t node_id) {
    auto row = store.get(adj_root, node_id);
    if (!row) return std::unexpected(row.error());
    // A node without a row has no recorded edges yet, so the first edge touching it starts from
    // two empty lists.
    if (!*row) return GraphAdjacencyRecord{};
    auto rec = deserialize_graph_adjacency(**row);
    if (!rec) {
        // An unreadable row is an error here, not an empty record; otherwise upsert_graph_edge
        // would overwrite it with a list holding just the new edge.
        return std::unexpected(DbError::corrupted(
            fmt::format("Failed to deserialize adjacency for node #{}: {}", node_id, rec.error().message())));
    }
    return *rec;
}

DbResult<void> upsert_graph_edge(Catalog& catalog, CatalogStorage& store, const Edge& edge) {
    // Serializing comes first so that a non-finite weight is reported before any table is ensured
    // or row written.
    auto text = serialize_edge(edge);
    if (!text) return std::unexpected(text.error());
    auto edges_root = graph_root(catalog, store, kGraphEdgesTable);
    if (!edges_root) return std::unexpected(edges_root.error());
    if (auto r = store.insert(*edges_root, edge.id, *text); !r) return r;
    auto adj_root = graph_root(catalog, store, kGraphAdjTable);
    if (!adj_root) return std::unexpected(adj_root.error());
    // Each side is read afresh, so a self-loop lands in both lists of its one row.
    for (int side = 0; side < 2; ++side) {
        // For edge 7 from node 3 to node 5, the first pass adds 7 to the outgoing list of row 3,
        // the second adds 7 to the incoming list of row 5.
        uint64_t node_id = side == 0 ? edge.from_id : edge.to_id;
        auto adj = read_graph_adjacency(store, *adj_root, node_id);
        if (!adj) return std::unexpected(adj.error());
        auto& list = side == 0 ? adj->outgoing_edges : adj->incoming_edges;
        // Writing the same edge again must not list its id twice. This continues instead of
        // returning because the other endpoint's list still has to be checked.
        if (std::find(list.begin(), list.end(), edge.id) != list.end()) continue;
        list.push_back(edge.id);
        if (auto r = store.insert(*adj_root, node_id, serialize_graph_adjacency(*adj)); !r) return r;
    }
    return {};
}

DbResult<void> load_graph_tables(const Catalog& catalog, CatalogStorage& store, GraphSink& graph) {
    // Looks the table up without ensuring it, so loading creates nothing and a missing table
    // simply contributes no rows.
    if (const TableDef* t = catalog.get_table(kGraphNodesTable)) {
        auto rows = store.collect_all(t->root_page);
        if (!rows) return std::unexpected(rows.error());
        for (const auto& [key, payload] : *rows) {
            // A row that fails to decode is dropped, whereas a storage error from collect_all ends
            // the load.
            if (auto n = deserialize_node(payload)) graph.insert_node(std::move(*n));
        }
    }
    // Edges follow nodes, so the sink has received every readable node before the first edge. If
    // reading this table fails, the nodes already handed over stay in the sink.
    if (const TableDef* t = catalog.get_table(kGraphEdgesTable)) {
        auto rows = store.collect_all(t->root_page);
        if (!rows) return std::unexpected(rows.error());
        for (const auto& [key, payload] : *rows) {
            if (auto e = deserialize_edge(payload)) graph.insert_edge(std::move(*e));
        }
    }
    return {};
}

}  // namespace pelmora
