/*
 * Matches a pattern of one node, or of two nodes joined by a relationship, against a graph and
 * builds the result table; it also applies CREATE patterns. evaluate_graph_pattern walks the start
 * nodes and turns each candidate into a CypherBinding, which a shared closure filters, counts or
 * turns into a row. Patterns with other than exactly one hop go through expand_graph_paths, which
 * reports each path through a callback. Names in conditions and return items are first resolved to
 * a place in the pattern, and the property is then read from whatever the binding holds there.
 */
#include "pelmora/graph/cypher_match.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <functional>
#include <span>

#include <fmt/format.h>

#include "pelmora/catalog/catalog.h"
#include "pelmora/graph/graph_properties.h"
#include "platform/unicode.h"

namespace pelmora {

namespace {

enum class Place { None, Source, Edge, Target };

bool names(const std::optional<std::string>& variable, std::string_view name) { return variable && *variable == name; }

// Names written in the pattern win over the default names below, which apply only to a part left
// unnamed. If the relationship is named 'a' and the source has no name, 'a' is the relationship. A
// name written for both nodes resolves to the source.
Place place_of(const CypherMatch& q, std::string_view v) {
    const std::optional<std::string> none;
    const auto& rel_var = q.relationship ? q.relationship->variable : none;
    const auto& target_var = q.target ? q.target->variable : none;
    if (names(q.source.variable, v)) return Place::Source;
    if (names(rel_var, v)) return Place::Edge;
    if (names(target_var, v)) return Place::Target;
    if (!q.source.variable && (v == "a" || v == "n" || v == "source")) return Place::Source;
    if (!rel_var && (v == "e" || v == "r" || v == "edge")) return Place::Edge;
    if (!target_var && (v == "b" || v == "m" || v == "target")) return Place::Target;
    return Place::None;
}

// A pattern's property map names its place; a WHERE condition names a variable.
Place condition_place(const CypherMatch& q, const CypherCondition& c) {
    switch (c.place) {
        case CypherPlace::Source: return Place::Source;
        case CypherPlace::Relationship: return Place::Edge;
        case CypherPlace::Target: return Place::Target;
        case CypherPlace::Named: break;
    }
    return place_of(q, c.variable);
}

// Built-in names come first, so a key such as 'weight' inside the properties text is not reached
// through its own name.
std::optional<Value> edge_property(const EdgeRef& e, std::string_view p) {
    if (p == "id") return Value::integer(static_cast<int64_t>(e.id()));
    if (p == "from_id") return Value::integer(static_cast<int64_t>(e.from_id()));
    if (p == "to_id") return Value::integer(static_cast<int64_t>(e.to_id()));
    if (p == "label") return Value::text(std::string(e.label()));
    if (p == "weight") return Value::real(static_cast<double>(e.weight()));
    if (p == "properties") return Value::text(std::string(e.properties()));
    return edge_property_value(e.properties(), p);
}

// Integer against Real by exact value, not through a rounded double; none when a NaN
// takes part.
std::optional<std::partial_ordering> compare_int_real(int64_t i, double d) {
    if (std::isnan(d)) return std::nullopt;
    // These bounds are ±2^63, exact as doubles. Beyond them each int64 is smaller or larger, and
    // the cast below would be undefined.
    if (d >= 9223372036854775808.0) return std::partial_ordering::less;
    if (d < -9223372036854775808.0) return std::partial_ordering::greater;
    const double t = std::trunc(d);
    const auto ti = static_cast<int64_t>(t);
    // With i = 9007199254740993 (2^53 + 1) and d = 9007199254740992.0, ti is 9007199254740992 and
    // the answer is greater; converting i to double would have made them equal.
    if (i != ti) return i < ti ? std::partial_ordering::less : std::partial_ordering::greater;
    // The whole parts agree, so the cut-off fraction decides: for -3 against -3.5 it is -0.5, and
    // -3 is greater.
    const double frac = d - t;
    if (frac > 0) return std::partial_ordering::less;
    if (frac < 0) return std::partial_ordering::greater;
    return std::partial_ordering::equivalent;
}

// Integer and Real in any mix compare by value; other kinds are not ordered.
std::optional<std::partial_ordering> numeric_order(const Value& a, const Value& b) {
    using K = Value::Kind;
    if (a.kind() == K::Integer && b.kind() == K::Integer) return a.as_integer() <=> b.as_integer();
    if (a.kind() == K::Real && b.kind() == K::Real) return a.as_real() <=> b.as_real();
    if (a.kind() == K::Integer && b.kind() == K::Real) return compare_int_real(a.as_integer(), b.as_real());
    if (a.kind() == K::Real && b.kind() == K::Integer) {
        auto o = compare_int_real(b.as_integer(), a.as_real());
        if (!o) return o;
        // The operands were swapped for the call; comparing 0 with the result turns less into
        // greater and back.
        return 0 <=> *o;
    }
    return std::nullopt;
}

bool holds(std::string_view op, const Value& actual, const Value& literal) {
    if (op == "=") return actual.eq(literal);
    if (op == "!=") return !actual.eq(literal);
    // Only numbers are ordered, so >, <, >= and <= are false for Text or a missing property; NaN,
    // as none or as unordered, ends the same way.
    const auto order = numeric_order(actual, literal);
    if (!order || *order == std::partial_ordering::unordered) return false;
    if (op == ">") return *order > 0;
    if (op == "<") return *order < 0;
    if (op == ">=") return *order >= 0;
    if (op == "<=") return *order <= 0;
    return false;
}

bool label_passes(const Node& n, const std::optional<std::string>& label) {
    return !label || ascii_name_eq(n.label, *label);
}

bool is_count_star(std::string_view e) { return ascii_name_eq(e, "count(*)"); }

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = s.find('.'); i != std::string_view::npos; i = s.find('.', start)) {
        out.push_back(s.substr(start, i - start));
        start = i + 1;
    }
    out.push_back(s.substr(start));
    return out;
}

}  // namespace

std::optional<Value> graph_node_property(const Node& node, std::string_view p) {
    if (p == "id") return Value::integer(static_cast<int64_t>(node.id));
    if (p == "label") return Value::text(node.label);
    if (p == "properties") return Value::text(node.properties);
    return node_property_value(node.properties, p);
}

namespace {

// A part the binding does not hold, such as the edge of a zero-hop path, reads as none, just like
// an unknown name.
std::optional<Value> place_property(Place place, const CypherBinding& b, std::string_view property) {
    switch (place) {
        case Place::Source: return b.source ? graph_node_property(*b.source, property) : std::nullopt;
        case Place::Target: return b.target ? graph_node_property(*b.target, property) : std::nullopt;
        case Place::Edge: return b.edge ? edge_property(*b.edge, property) : std::nullopt;
        case Place::None: break;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Value> graph_match_property(const CypherMatch& query, const CypherBinding& b, std::string_view variable,
                                          std::string_view property) {
    return place_property(place_of(query, variable), b, property);
}

namespace {

bool hold(const CypherMatch& query, std::span<const CypherCondition* const> conditions, const CypherBinding& b) {
    for (const CypherCondition* c : conditions) {
        // A missing property is compared as NULL. The first condition that fails settles the
        // answer, and an empty list holds.
        const Value actual = place_property(condition_place(query, *c), b, c->property).value_or(Value::null());
        if (!holds(c->op, actual, c->value)) return false;
    }
    return true;
}

}  // namespace

bool graph_conditions_hold(const CypherMatch& query, const CypherBinding& binding) {
    std::vector<const CypherCondition*> all;
    for (const CypherCondition& c : query.conditions) all.push_back(&c);
    return hold(query, all, binding);
}

namespace {

// The relationship steps a pattern may take from a node. An undirected pattern meets a
// self-loop in both the outgoing and the incoming list; it is one relationship, taken once.
std::vector<std::pair<const Node*, EdgeRef>> pattern_steps(const GraphStore& graph, uint64_t node,
                                                           const CypherRelPattern& rel) {
    const std::optional<std::string_view> type =
        rel.rel_type ? std::optional<std::string_view>(*rel.rel_type) : std::nullopt;
    if (rel.direction != TraverseDirection::Both) return graph.neighbors(node, rel.direction, type);
    auto steps = graph.neighbors(node, TraverseDirection::Outgoing, type);
    for (const auto& step : graph.neighbors(node, TraverseDirection::Incoming, type))
        if (step.second.from_id() != step.second.to_id()) steps.push_back(step);
    return steps;
}

// A variable written for both nodes names one node: the path must end where it began.
bool same_node_pattern(const CypherMatch& q) {
    return q.source.variable && q.target && q.target->variable && *q.source.variable == *q.target->variable;
}

}  // namespace

// Walks the paths from `start` depth first and calls `visit` for each one that ends on a fitting
// node. query.relationship must be set. A false from `visit` ends the walk with success, not an
// error. `steps` is added to, not reset, which lets one limit span several start nodes.
DbResult<void> expand_graph_paths(const GraphStore& graph, const CypherMatch& query, const Node& start,
                                  uint64_t& steps, const std::function<bool(const CypherBinding&)>& visit) {
    const CypherRelPattern& rel = *query.relationship;
    const std::optional<std::string> none;
    const auto& target_label = query.target ? query.target->label : none;
    const bool same_node = same_node_pattern(query);
    // The target label is tested only where a path ends; nodes passed on the way may carry
    // another.
    auto ends_here = [&](const Node& n) { return label_passes(n, target_label) && (!same_node || n.id == start.id); };
    if (rel.min_hops > rel.max_hops) return {};
    // A path of no relationships ends where it starts.
    if (rel.min_hops == 0 && ends_here(start) && !visit(CypherBinding{&start, std::nullopt, &start})) return {};
    if (rel.max_hops < 1) return {};

    // Frame d (from 1) walks the steps from the node reached by d - 1 relationships; `used`
    // holds the relationships leading to the top frame, none of which a path takes again.
    struct Frame {
        std::vector<std::pair<const Node*, EdgeRef>> steps;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    std::vector<uint64_t> used;
    stack.push_back({pattern_steps(graph, start.id, rel)});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.steps.size()) {
            stack.pop_back();
            // `used` is one shorter than `stack`: the frame of the start node was reached by no
            // relationship.
            if (!used.empty()) used.pop_back();
            continue;
        }
        const uint64_t depth = stack.size();
        // Copies the step and moves `next` on before going deeper: the push below can reallocate
        // the stack and leave `top` dangling.
        const auto [neighbour, edge] = top.steps[top.next++];
        // Counted before the test for repeats, so rejected steps use up the limit too.
        if (++steps > kMaxCypherPathSteps) {
            return std::unexpected(DbError::sql_syntax(
                fmt::format("Variable-length pattern takes more than {} steps", kMaxCypherPathSteps)));
        }
        // Nodes may repeat but relationships may not, which ends the walk on cycles. In 1->2->3->1
        // followed outgoing from 1 with 1 to 5 hops, paths end at 2, 3 and 1; the fourth step
        // repeats the first relationship and is dropped.
        if (std::find(used.begin(), used.end(), edge.id()) != used.end()) continue;
        if (depth >= rel.min_hops && ends_here(*neighbour)) {
            if (!visit(CypherBinding{&start, edge, neighbour})) return {};
        }
        if (depth + 1 <= rel.max_hops) {
            used.push_back(edge.id());
            stack.push_back({pattern_steps(graph, neighbour->id, rel)});
        }
    }
    return {};
}

DbResult<CypherTable> evaluate_graph_pattern(const GraphStore& graph, const CypherMatch& query) {
    CypherTable table;
    const CypherReturnItem* counted = nullptr;
    // One count(*) among the items turns the whole result into a single count; the other items are
    // not evaluated.
    for (const auto& item : query.return_items) {
        if (is_count_star(item.expression)) {
            counted = &item;
            break;
        }
    }
    if (counted) table.columns.push_back(counted->alias.value_or("count(*)"));
    else
        for (const auto& item : query.return_items) table.columns.push_back(item.alias.value_or(item.expression));

    // The two pieces around the one '.' of each item, trimmed; none for any other shape.
    std::vector<std::optional<std::pair<std::string, std::string>>> refs;
    // Kept parallel to return_items, so an item without exactly one dot still fills its column,
    // with NULL.
    for (const auto& item : query.return_items) {
        const auto pieces = split_dots(item.expression);
        if (pieces.size() == 2)
            refs.emplace_back(std::pair{std::string(platform::trim_white_space(pieces[0])),
                                        std::string(platform::trim_white_space(pieces[1]))});
        else refs.emplace_back();
    }

    // Conditions on the source alone are tested once per start node, before any walk from
    // it: a variable-length pattern then never expands from a node they refuse.
    std::vector<const CypherCondition*> on_source, on_match;
    for (const CypherCondition& c : query.conditions)
        (condition_place(query, c) == Place::Source ? on_source : on_match).push_back(&c);

    uint64_t matches = 0;
    // Returns false when no further match is wanted. A count goes on to the last match and does
    // not consult the limit.
    auto take = [&](const CypherBinding& b) {
        if (!hold(query, on_match, b)) return true;
        if (counted) {
            ++matches;
            return true;
        }
        // Needed for a limit of 0, where no row may be added at all.
        if (query.limit && table.rows.size() >= *query.limit) return false;
        std::vector<Value> row;
        row.reserve(refs.size());
        for (const auto& ref : refs) {
            row.push_back(ref ? graph_match_property(query, b, ref->first, ref->second).value_or(Value::null())
                              : Value::null());
        }
        table.rows.push_back(std::move(row));
        return !(query.limit && table.rows.size() >= *query.limit);
    };

    const std::optional<std::string> none;
    const auto& target_label = query.target ? query.target->label : none;
    // Shared by the walks from every start node, so the step limit holds for the whole query.
    uint64_t steps = 0;
    for (const Node* n : graph.all_nodes()) {
        if (!label_passes(*n, query.source.label)) continue;
        // A binding with the source alone is enough, since these conditions read no other part.
        if (!hold(query, on_source, CypherBinding{n, std::nullopt, nullptr})) continue;
        bool go_on = true;
        if (!query.relationship) {
            go_on = take(CypherBinding{n, std::nullopt, nullptr});
        } else if (query.relationship->min_hops != 1 || query.relationship->max_hops != 1) {
            // Tells a walk cut short by `take` from one that ran out of paths, as both return
            // success.
            bool stopped = false;
            auto r = expand_graph_paths(graph, query, *n, steps, [&](const CypherBinding& b) {
                if (!take(b)) stopped = true;
                return !stopped;
            });
            if (!r) return std::unexpected(r.error());
            go_on = !stopped;
        } else {
            const bool same_node = same_node_pattern(query);
            for (auto [neighbour, edge] : pattern_steps(graph, n->id, *query.relationship)) {
                if (!label_passes(*neighbour, target_label) || (same_node && neighbour->id != n->id)) continue;
                if (!(go_on = take(CypherBinding{n, edge, neighbour}))) break;
            }
        }
        if (!go_on) break;
    }
    // Written even when nothing matched, giving one row with 0.
    if (counted) table.rows.push_back({Value::integer(static_cast<int64_t>(matches))});
    return table;
}

// Nodes are created before edges, so an edge may name the id of a node made in the same call.
DbResult<CypherCreated> apply_cypher_create(GraphStore& graph, const CypherCreate& create) {
    CypherCreated created;
    for (const CypherCreateNode& pattern : create.nodes) {
        // Asked anew for each pattern, as the previous insert raised the largest id. With 7 as the
        // largest, two patterns get 8 and 9; an empty graph starts at 1.
        const auto top = graph.max_node_id();
        if (top && *top == UINT64_MAX) return std::unexpected(DbError::constraint("No node id is left above the largest one"));
        const uint64_t id = top ? *top + 1 : 1;
        graph.insert_node(Node{id, pattern.label, pattern.properties, std::nullopt});
        created.node_ids.push_back(id);
    }
    for (const CypherCreateEdge& pattern : create.edges) {
        // An end names a node by its id.
        const auto from = parse_count(pattern.source);
        const auto to = parse_count(pattern.target);
        auto missing = [](const char* which, const std::string& text, std::optional<uint64_t> id) {
            return DbError::sql_syntax(
                fmt::format("{} node #{} does not exist in graph", which, id ? std::to_string(*id) : text));
        };
        // The parse result is tested first, as an empty one must not be dereferenced.
        if (!from || !graph.node(*from)) return std::unexpected(missing("Source", pattern.source, from));
        if (!to || !graph.node(*to)) return std::unexpected(missing("Target", pattern.target, to));
        const auto id = graph.add_new_edge(*from, *to, pattern.rel_type, pattern.weight, pattern.properties);
        if (!id) return std::unexpected(DbError::constraint("No edge id is left for a new edge"));
        created.edge_ids.push_back(*id);
    }
    return created;
}

}  // namespace pelmora
