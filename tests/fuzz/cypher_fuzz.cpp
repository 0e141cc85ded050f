// libFuzzer target: any bytes through the Cypher parser, then the parsed query through a
// small fixed graph. Properties: no crash or hang; a refusal is always SqlSyntax; every
// text a parse hands out is whole UTF-8; hop bounds stay within the limit; a CREATE adds
// exactly what it reports, and a failed one adds no edge.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pelmora/graph/cypher_match.h"
#include "platform/unicode.h"
#include "tests/fuzz/fuzz_check.h"

using namespace pelmora;

namespace {

// 1 -> 2 -> 3 -> 1, 3 -> 4, a self-loop on 4, 5 alone, and an edge to a missing node.
GraphStore make_graph() {
    GraphStore g;
    const char* labels[] = {"Person", "person", "City", "Robot", "Lone"};
    for (uint64_t id = 1; id <= 5; ++id)
        g.insert_node(Node{id, labels[id - 1], R"({"name":"n","age":30,"score":1.5,"ok":true,"x":[1]})", std::nullopt});
    const uint64_t ends[][2] = {{1, 2}, {2, 3}, {3, 1}, {3, 4}, {4, 4}, {2, 9}};
    uint64_t id = 1;
    for (auto [a, b] : ends) g.insert_edge(Edge{id++, a, b, id % 2 ? "KNOWS" : "LIVES", 0.5f, R"({"since":1})"});
    return g;
}

void check_text(const std::string& s) { FUZZ_CHECK(platform::is_valid_utf8(s)); }
void check_text(const std::optional<std::string>& s) {
    if (s) check_text(*s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_cypher(text);
    if (!parsed) {
        FUZZ_CHECK(parsed.error().kind() == DbError::Kind::SqlSyntax);
        return 0;
    }
    FUZZ_CHECK(platform::is_valid_utf8(text));
    static const GraphStore base = make_graph();
    if (const auto* m = std::get_if<CypherMatch>(&*parsed)) {
        check_text(m->source.variable);
        check_text(m->source.label);
        FUZZ_CHECK(m->relationship.has_value() == m->target.has_value());
        if (m->relationship) {
            FUZZ_CHECK(m->relationship->max_hops <= kMaxCypherHops);
            check_text(m->relationship->variable);
            check_text(m->relationship->rel_type);
            check_text(m->target->label);
        }
        for (const auto& c : m->conditions) {
            check_text(c.variable);
            check_text(c.property);
            if (c.value.kind() == Value::Kind::Text) check_text(c.value.as_text());
        }
        for (const auto& item : m->return_items) {
            check_text(item.expression);
            check_text(item.alias);
        }
        auto table = evaluate_graph_pattern(base, *m);
        if (table) {
            for (const auto& row : table->rows) FUZZ_CHECK(row.size() == table->columns.size());
            if (m->limit) FUZZ_CHECK(table->rows.size() <= std::max<uint64_t>(*m->limit, 1));
        }
        return 0;
    }
    const auto& create = std::get<CypherCreate>(*parsed);
    FUZZ_CHECK(create.nodes.size() + create.edges.size() == 1);
    for (const auto& n : create.nodes) {
        check_text(n.label);
        check_text(n.properties);
    }
    for (const auto& e : create.edges) {
        check_text(e.source);
        check_text(e.target);
        check_text(e.rel_type);
        check_text(e.properties);
    }
    GraphStore g = base;
    auto made = apply_cypher_create(g, create);
    if (made) {
        FUZZ_CHECK(g.node_count() == base.node_count() + made->node_ids.size());
        FUZZ_CHECK(g.edge_count() == base.edge_count() + made->edge_ids.size());
    } else {
        FUZZ_CHECK(g.edge_count() == base.edge_count());
    }
    return 0;
}
