/*
 * Turns parsed graph statements into result rows. TRAVERSE and MATCH first resolve their WHERE
 * into a condition tree, then build a temporary row of named values for a candidate and evaluate
 * the tree against it; the names in that row decide what a condition can refer to. SHORTEST_PATH
 * and ALGORITHM leave the work to the store and only order, label and shape what it returns. A
 * start node or path that does not exist gives an empty result, not an error.
 */
#include "pelmora/model_statements/graph_queries.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <unordered_set>

#include <fmt/format.h>

#include "pelmora/expressions/condition_eval.h"
#include "pelmora/query/condition_subqueries.h"
#include "pelmora/query/name_matching.h"
#include "pelmora/graph/cypher_query.h"
#include "pelmora/graph/graph_properties.h"

namespace pelmora {

namespace {

// Three outcomes: an error from a subquery, an empty optional when there is no WHERE, or the tree
// to evaluate. Callers therefore test the result twice, once for failure and once for a condition
// being there. Subqueries are materialized here once, ahead of the walk, not per candidate.
DbResult<std::optional<ConditionTree>> condition_of(EngineState& state, Pager& pager,
                                                    const std::optional<WhereExpr>& where) {
    if (!where) return std::optional<ConditionTree>{};
    auto tree = materialize_expr_subqueries(state, pager, *where, {});
    if (!tree) return std::unexpected(tree.error());
    return std::optional<ConditionTree>(std::move(*tree));
}

// The value is a signed integer, so an id above the signed 64-bit maximum shows as negative: 2^64
// - 1 becomes -1.
Value id_value(uint64_t id) { return Value::integer(static_cast<int64_t>(id)); }

// The row a TRAVERSE condition sees for a node reached over `edge`.
Row traverse_filter_row(const Node& node, const EdgeRef& edge, uint64_t depth) {
    std::vector<std::string> names{"node_id", "id", "target.id", "label", "target.label",
                                   "depth",   "weight", "edge.weight", "edge.label"};
    const double weight = edge.weight();
    std::vector<Value> values{id_value(node.id),        id_value(node.id),   id_value(node.id),
                              Value::text(node.label),  Value::text(node.label),
                              id_value(depth),          Value::real(weight), Value::real(weight),
                              Value::text(std::string(edge.label()))};
    for (auto& [key, value] : property_columns(node.properties)) {
        names.push_back(key);
        values.push_back(value);
        names.push_back("target." + key);
        values.push_back(std::move(value));
    }
    return Row(std::move(names), std::move(values));
}

// Shortest digits that read back as the same float, positional: 1.0 is "1".
std::string float_text(float f) {
    // Room for every finite float in positional form: the largest has 39 digits, and the tiniest
    // need under 50 characters.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    if (r.ec != std::errc()) r = std::to_chars(buf, buf + sizeof buf, f);
    return std::string(buf, r.ptr);
}

// The binding row of one MATCH: ids, labels and properties of both ends, the edge under
// its variable and as "edge", then each end's property keys.
Row match_binding_row(const stmt::GraphMatch& s, const Node& src, const EdgeRef& e, const Node& tgt) {
    std::vector<std::string> names;
    std::vector<Value> values;
    auto add = [&](std::string name, Value v) {
        names.push_back(std::move(name));
        values.push_back(std::move(v));
    };
    for (const auto& [var, n] : {std::pair<const std::string&, const Node&>{s.source_var, src}, {s.target_var, tgt}}) {
        add(fmt::format("{}.id", var), id_value(n.id));
        add(fmt::format("{}.label", var), Value::text(n.label));
        add(fmt::format("{}.properties", var), Value::text(n.properties));
    }
    // The edge's properties text is bound only under its variable; the "edge." names below leave
    // it out.
    if (s.rel_var) {
        add(fmt::format("{}.id", *s.rel_var), id_value(e.id()));
        add(fmt::format("{}.label", *s.rel_var), Value::text(std::string(e.label())));
        add(fmt::format("{}.weight", *s.rel_var), Value::real(e.weight()));
        add(fmt::format("{}.properties", *s.rel_var), Value::text(std::string(e.properties())));
    }
    add("edge.id", id_value(e.id()));
    add("edge.label", Value::text(std::string(e.label())));
    add("edge.weight", Value::real(e.weight()));
    // Property keys come last because RETURN takes the first name that matches: a node with a
    // property called label still gives its graph label for a.label.
    for (const auto& [var, n] : {std::pair<const std::string&, const Node&>{s.source_var, src}, {s.target_var, tgt}})
        for (auto& [key, value] : property_columns(n.properties)) add(fmt::format("{}.{}", var, key), std::move(value));
    return Row(std::move(names), std::move(values));
}

// Node 7 labelled Person with properties text {} reads (:Person {id: 7, properties: {}}).
std::string node_text(const Node& n) { return fmt::format("(:{} {{id: {}, properties: {}}})", n.label, n.id, n.properties); }

// Options: a float in decimal or exponent notation, or a count.
std::optional<float> option_float(const std::unordered_map<std::string, std::string>& options, const char* key) {
    auto it = options.find(key);
    if (it == options.end()) return std::nullopt;
    std::string_view s = it->second;
    // from_chars takes a minus sign but no plus, so a leading plus is dropped first.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    // Keeps out the words inf and nan, which from_chars would read; -inf gets past this and is
    // stopped by the isfinite test.
    if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '.' || s[0] == '-')) return std::nullopt;
    float v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // The whole text must be used up: 0.85x stops at the x and counts as no value, so the caller's
    // default applies.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<uint64_t> option_count(const std::unordered_map<std::string, std::string>& options, const char* key) {
    auto it = options.find(key);
    return it == options.end() ? std::nullopt : parse_count(it->second);
}

// T decides both order and column type: float is a score, sorted and shown as a real, while any
// other type is a group number shown as an integer.
template <typename T>
std::vector<Row> algorithm_rows(const GraphStore& g, std::vector<std::pair<uint64_t, T>> result, const char* column) {
    if constexpr (std::is_same_v<T, float>) {
        // Highest first; equal scores keep the store's order. NaN sorts with -inf, so the
        // order stays a strict weak one.
        auto key = [](float f) { return std::isnan(f) ? -INFINITY : f; };
        std::stable_sort(result.begin(), result.end(), [&](const auto& a, const auto& b) { return key(a.second) > key(b.second); });
    } else {
        // Members of a group end up together, by node id within it: the node and group pairs (5,
        // 1), (2, 3), (3, 1) come out as nodes 3, 5, 2.
        std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
            return a.second != b.second ? a.second < b.second : a.first < b.first;
        });
    }
    const ColumnNames names = make_column_names({"node_id", "label", column});
    std::vector<Row> rows;
    rows.reserve(result.size());
    for (const auto& [id, value] : result) {
        const Node* n = g.node(id);
        Value v = std::is_same_v<T, float> ? Value::real(static_cast<double>(value))
                                           : Value::integer(static_cast<int64_t>(value));
        rows.emplace_back(names, std::vector<Value>{id_value(id), Value::text(n ? n->label : ""), std::move(v)});
    }
    return rows;
}

}  // namespace

DbResult<std::vector<Row>> run_graph_traverse(EngineState& state, Pager& pager, const stmt::GraphTraverse& s) {
    // Resolved before the start node is looked up, so a failing subquery is reported even if that
    // node does not exist.
    auto cond = condition_of(state, pager, s.where_clause);
    if (!cond) return std::unexpected(cond.error());
    std::vector<Row> rows;
    const GraphStore& g = state.graph;
    const Node* start = g.node(s.start_id);
    if (!start) return rows;
    const ColumnNames names = make_column_names({"node_id", "label", "properties", "depth"});
    auto emit = [&](const Node& n, uint64_t depth) {
        rows.emplace_back(names, std::vector<Value>{id_value(n.id), Value::text(n.label), Value::text(n.properties),
                                                    id_value(depth)});
    };
    const std::optional<std::string_view> label = s.label ? std::optional<std::string_view>(*s.label) : std::nullopt;
    std::unordered_set<uint64_t> visited{start->id};
    std::deque<std::pair<uint64_t, uint64_t>> queue{{start->id, 0}};
    // The start is emitted without consulting the condition, whose row describes a node together
    // with the edge it was reached over.
    emit(*start, 0);
    while (!queue.empty()) {
        const auto [id, depth] = queue.front();
        queue.pop_front();
        // Nodes at the limit are listed but not expanded: a max_depth of 0 gives the start alone,
        // and 2 expands depths 0 and 1.
        if (depth >= s.max_depth) continue;
        for (auto [n, e] : g.neighbors(id, s.direction, label)) {
            if (visited.contains(n->id)) continue;
            // A node refused over one edge may still be reached over a later one.
            if (*cond && !eval_condition(traverse_filter_row(*n, e, depth + 1), **cond, state.functions.get())) continue;
            // Marked when queued, not when popped: with edges 1-2, 1-3, 2-4 and 3-4, node 4 is
            // queued once, at depth 2. The first-in, first-out queue makes that the smallest depth
            // at which it was accepted. A refused node does not get here, so the walk does not
            // continue through it.
            visited.insert(n->id);
            emit(*n, depth + 1);
            queue.emplace_back(n->id, depth + 1);
        }
    }
    return rows;
}

DbResult<std::vector<Row>> run_graph_shortest_path(const EngineState& state, const stmt::GraphShortestPath& s) {
    std::vector<Row> rows;
    auto path = state.graph.shortest_path(s.start_id, s.end_id);
    if (!path) return rows;
    const ColumnNames names = make_column_names({"step", "from_id", "to_id", "label", "weight", "total_cost"});
    // Each row repeats the cost of the whole path; it is not a running sum.
    const double cost = path->second;
    int64_t step = 0;
    for (const Edge& e : path->first) {
        rows.emplace_back(names, std::vector<Value>{Value::integer(++step), id_value(e.from_id), id_value(e.to_id),
                                                    Value::text(e.label), Value::real(e.weight), Value::real(cost)});
    }
    return rows;
}

DbResult<std::vector<Row>> run_graph_match(EngineState& state, Pager& pager, const stmt::GraphMatch& s) {
    auto cond = condition_of(state, pager, s.where_clause);
    if (!cond) return std::unexpected(cond.error());
    // "*" stands for five values, each under a name of its own.
    const std::string rel_name = s.rel_var.value_or("edge");
    std::vector<std::string> column_names;
    // Columns are fixed here, even when no edge matches; the loop below must push its values in
    // this same order and number, as a row pairs them by position.
    for (const auto& item : s.return_items) {
        if (item == "*") {
            for (auto name : {s.source_var + ".id", s.source_var + ".label", rel_name + ".label",
                              s.target_var + ".id", s.target_var + ".label"})
                column_names.push_back(std::move(name));
        } else {
            column_names.push_back(item);
        }
    }
    const ColumnNames names = make_column_names(std::move(column_names));
    const GraphStore& g = state.graph;
    std::vector<Row> rows;
    for (const EdgeRef& e : g.all_edges()) {
        // The cheap label tests run before the binding row is built, which has to take apart both
        // ends' properties.
        if (s.rel_label && !ascii_name_eq(e.label(), *s.rel_label)) continue;
        const Node* src = g.node(e.from_id());
        if (!src || (s.source_label && !ascii_name_eq(src->label, *s.source_label))) continue;
        const Node* tgt = g.node(e.to_id());
        if (!tgt || (s.target_label && !ascii_name_eq(tgt->label, *s.target_label))) continue;
        const Row binding = match_binding_row(s, *src, e, *tgt);
        if (*cond && !eval_condition(binding, **cond, state.functions.get())) continue;
        std::vector<Value> values;
        for (const auto& item : s.return_items) {
            if (item == "*") {
                values.push_back(id_value(src->id));
                values.push_back(Value::text(src->label));
                values.push_back(Value::text(std::string(e.label())));
                values.push_back(id_value(tgt->id));
                values.push_back(Value::text(tgt->label));
            } else if (item == s.source_var) {
                values.push_back(Value::text(node_text(*src)));
            } else if (item == s.target_var) {
                values.push_back(Value::text(node_text(*tgt)));
            } else if (s.rel_var && item == *s.rel_var) {
                // Edge 4 labelled KNOWS with weight 1.0 reads [:KNOWS {id: 4, weight: 1}].
                values.push_back(Value::text(fmt::format("[:{} {{id: {}, weight: {}}}]", e.label(), e.id(), float_text(e.weight()))));
            } else {
                const auto& bn = binding.names();
                // The first match wins, ignoring ASCII case. A name that is not bound gives null
                // rather than an error, since one node may lack a property that another has.
                auto it = std::find_if(bn.begin(), bn.end(), [&](const std::string& n) { return ascii_name_eq(n, item); });
                values.push_back(it == bn.end() ? Value::null() : binding.values[it - bn.begin()]);
            }
        }
        rows.emplace_back(names, std::move(values));
    }
    return rows;
}

// Names are compared exactly, in upper case. A PAGERANK option that is missing or cannot be read
// takes its default without an error.
DbResult<std::vector<Row>> run_graph_algorithm(const EngineState& state, const stmt::GraphAlgorithm& s) {
    const GraphStore& g = state.graph;
    const std::string& name = s.algorithm;
    if (name == "PAGERANK") {
        const float damping = option_float(s.options, "damping").value_or(0.85f);
        const uint64_t iterations = option_count(s.options, "iterations").value_or(20);
        const float tolerance = option_float(s.options, "tolerance").value_or(0.0001f);
        return algorithm_rows(g, g.pagerank(damping, iterations, tolerance), "pagerank");
    }
    if (name == "WCC" || name == "COMPONENTS" || name == "CONNECTED_COMPONENTS")
        return algorithm_rows(g, g.connected_components(), "component_id");
    if (name == "LOUVAIN" || name == "COMMUNITIES") return algorithm_rows(g, g.louvain_communities(), "community_id");
    if (name == "BETWEENNESS" || name == "BETWEENNESS_CENTRALITY") {
        auto it = s.options.find("normalized");
        // Normalized unless the option is given and its text does not count as true.
        const bool normalized = it == s.options.end() || option_text_is_true(it->second);
        return algorithm_rows(g, g.betweenness_centrality(normalized), "betweenness");
    }
    return std::unexpected(DbError::sql_syntax(fmt::format(
        "Unknown graph algorithm '{}'. Supported: PAGERANK, CONNECTED_COMPONENTS, BETWEENNESS, LOUVAIN", name)));
}

}  // namespace pelmora
