// Seeded random MATCH queries over random small graphs, against a brute-force enumerator of
// their matches written from the edge list; and forms outside the subset, each refused
// whatever valid query it is written into.
#include <algorithm>
#include <functional>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pelmora/database/cypher_exec.h"

namespace pelmora {
namespace {

using Lines = std::vector<std::string>;

struct TestNode {
    // Ids run from 1 without gaps in the order of the vector; enumerate finds a node at index id -
    // 1.
    uint64_t id;
    std::string label;
    // Empty means the node is stored without the property, not with a null.
    std::optional<int> p;
};

struct TestEdge {
    uint64_t id, from, to;
    std::string type;
    std::optional<int> w;
};

struct TestGraph {
    std::vector<TestNode> nodes;
    std::vector<TestEdge> edges;
};

// Doubled braces are literal ones in a format string: key p with value 2 gives {"p":2}.
std::string props(const char* key, std::optional<int> v) { return v ? fmt::format("{{\"{}\":{}}}", key, *v) : "{}"; }

GraphStore store_of(const TestGraph& g) {
    GraphStore s;
    for (const auto& n : g.nodes) s.insert_node(Node{n.id, n.label, props("p", n.p), std::nullopt});
    for (const auto& e : g.edges) s.insert_edge(Edge{e.id, e.from, e.to, e.type, 1, props("w", e.w)});
    return s;
}

// One comparison: a.p, b.p, r.w or a.id against an Integer.
struct Comparison {
    char place;  // 'a', 'b', 'r'
    std::string property;
    std::string op;
    int value;
};

struct Query {
    std::optional<std::string> a_label, b_label, type;
    // Empty means that no map is written into the pattern, so nothing is filtered by it.
    std::optional<int> a_map, b_map, r_map;  // {p: v} / {w: v}
    bool hop = false;
    int direction = 0;  // 0 ->, 1 <-, 2 both
    // Smallest and largest number of relationships, both included. Without a range the pattern
    // takes exactly one.
    std::optional<std::pair<int, int>> range;
    std::vector<Comparison> where;
    bool parenthesised = false;
    bool count = false;
    std::optional<int> limit;
};

// None where the place holds nothing: the relationship of a path of no relationships.
std::optional<int> actual(const Comparison& c, const TestNode& a, const TestEdge* r, const TestNode* b) {
    if (c.place == 'r' && !r) return std::nullopt;
    // The check above has already ruled out a missing r. b is set whenever the query has a hop,
    // and queries without one compare only a.
    if (c.property == "id") return static_cast<int>(c.place == 'b' ? b->id : c.place == 'r' ? r->id : a.id);
    if (c.place == 'a') return a.p;
    if (c.place == 'b') return b->p;
    return r->w;
}

// The subset's rules: a missing property is no Integer, so "!=" holds and the others fail.
bool holds(const Comparison& c, std::optional<int> v) {
    if (c.op == "!=") return !v || *v != c.value;
    if (!v) return false;
    if (c.op == "=") return *v == c.value;
    if (c.op == "<") return *v < c.value;
    if (c.op == ">") return *v > c.value;
    if (c.op == "<=") return *v <= c.value;
    return *v >= c.value;
}

// Renders the query so that both sides work from one description. A hop with direction 1, type R,
// range 0 to 2 and the comparison a.p < 3 becomes "MATCH (a)<-[r:R*0..2]-(b) WHERE a.p < 3 RETURN
// a.id, r.id, b.id".
std::string text_of(const Query& q) {
    auto node = [](const char* v, const std::optional<std::string>& label, std::optional<int> map) {
        return fmt::format("({}{}{})", v, label ? ":" + *label : "", map ? fmt::format(" {{p: {}}}", *map) : "");
    };
    std::string t = "MATCH " + node("a", q.a_label, q.a_map);
    if (q.hop) {
        std::string inner = "r";
        if (q.type) inner += ":" + *q.type;
        if (q.range) inner += fmt::format("*{}..{}", q.range->first, q.range->second);
        if (q.r_map) inner += fmt::format(" {{w: {}}}", *q.r_map);
        const char* left = q.direction == 1 ? "<-" : "-";
        const char* right = q.direction == 0 ? "->" : "-";
        t += fmt::format("{}[{}]{}", left, inner, right) + node("b", q.b_label, q.b_map);
    }
    if (!q.where.empty()) {
        std::string w;
        for (const auto& c : q.where)
            w += fmt::format("{}{}.{} {} {}", w.empty() ? "" : " AND ", c.place, c.property, c.op, c.value);
        t += " WHERE " + (q.parenthesised ? "(" + w + ")" : w);
    }
    t += q.count ? " RETURN count(*)" : q.hop ? " RETURN a.id, r.id, b.id" : " RETURN a.id";
    if (q.limit) t += fmt::format(" LIMIT {}", *q.limit);
    return t;
}

// Produces the expected rows by trying every start node and, for a hop, every walk from it. LIMIT
// is ignored here and left to the caller. The lines must be spelled exactly as rows_of spells
// them, since the two are compared as strings.
Lines enumerate(const TestGraph& g, const Query& q) {
    Lines out;
    auto node_ok = [](const TestNode& n, const std::optional<std::string>& label, std::optional<int> map) {
        // Comparing the optionals means that a node without p never meets a map that asks for a
        // value.
        return (!label || n.label == *label) && (!map || n.p == map);
    };
    auto emit = [&](const TestNode& a, const TestEdge* r, const TestNode* b) {
        for (const auto& c : q.where)
            if (!holds(c, actual(c, a, r, b))) return;
        const std::string rid = r ? fmt::format("Integer({})", r->id) : "Null";
        out.push_back(q.hop ? fmt::format("a.id=Integer({}) r.id={} b.id=Integer({})", a.id, rid, b->id)
                            : fmt::format("a.id=Integer({})", a.id));
    };
    auto node_by_id = [&](uint64_t id) -> const TestNode& { return g.nodes[id - 1]; };
    for (const auto& a : g.nodes) {
        if (!node_ok(a, q.a_label, q.a_map)) continue;
        if (!q.hop) {
            emit(a, nullptr, nullptr);
            continue;
        }
        // No range is the same as 1..1, so one walk serves both forms.
        const int lo = q.range ? q.range->first : 1, hi = q.range ? q.range->second : 1;
        std::vector<bool> used(g.edges.size(), false);
        // Every walk of lo..hi edges from a, no edge twice, each along the direction.
        std::function<void(uint64_t, int)> walk = [&](uint64_t at, int length) {
            // This also ends a 0..0 range before its first step, leaving only the empty path.
            if (length == hi) return;
            for (size_t i = 0; i < g.edges.size(); ++i) {
                const TestEdge& e = g.edges[i];
                if (used[i] || (q.type && e.type != *q.type) || (q.r_map && e.w != q.r_map)) continue;
                std::optional<uint64_t> next;
                // One edge gives at most one step from a node, so a self-loop read in both
                // directions is a single match.
                if (q.direction != 1 && e.from == at) next = e.to;
                else if (q.direction != 0 && e.to == at) next = e.from;
                if (!next) continue;
                // The mark lasts while the walk goes deeper and is taken back afterwards. Without
                // the reset, a later walk from the same start could not use this edge.
                used[i] = true;
                const TestNode& b = node_by_id(*next);
                // The lower bound and the tests on b decide only whether this end is reported. The
                // walk continues either way, because nodes in between need not fit b. For a longer
                // path r stands for the last relationship walked.
                if (length + 1 >= lo && node_ok(b, q.b_label, q.b_map)) emit(a, &e, &b);
                walk(*next, length + 1);
                used[i] = false;
            }
        };
        // A range from 0 includes the path of no relationship, which ends where it starts.
        if (lo == 0 && node_ok(a, q.b_label, q.b_map)) emit(a, nullptr, &a);
        walk(a.id, 0);
    }
    // A count gives one row even when nothing matched, with the value 0.
    if (q.count) return {fmt::format("count(*)=Integer({})", out.size())};
    return out;
}

Lines rows_of(const DbResult<std::vector<Row>>& rows) {
    // An error becomes a line that no expected row can equal, so a refused query shows up as a
    // mismatch together with its message.
    if (!rows) return {"error " + rows.error().message()};
    Lines out;
    for (const Row& r : *rows) {
        std::string line;
        for (size_t i = 0; i < r.values.size(); ++i) line += (i ? " " : "") + r.names()[i] + "=" + value_debug(r.values[i]);
        out.push_back(line);
    }
    return out;
}

// Draws 1 to 6 nodes and 0 to 8 edges. Both ends of an edge are drawn independently, so self-loops
// and parallel edges occur. About a quarter of the properties are left out, which exercises the
// rules for missing values.
TestGraph random_graph(std::mt19937& rng) {
    TestGraph g;
    const uint64_t n = 1 + rng() % 6;
    for (uint64_t id = 1; id <= n; ++id) {
        std::optional<int> p;
        if (rng() % 4) p = static_cast<int>(rng() % 4);
        g.nodes.push_back({id, rng() % 2 ? "A" : "B", p});
    }
    const size_t m = rng() % 9;
    for (uint64_t id = 1; id <= m; ++id) {
        std::optional<int> w;
        if (rng() % 4) w = static_cast<int>(rng() % 3);
        // A braced list is evaluated left to right, so the draws happen in a fixed order and a
        // seed always gives the same graph.
        g.edges.push_back({id, 1 + rng() % n, 1 + rng() % n, rng() % 2 ? "R" : "S", w});
    }
    return g;
}

Query random_query(std::mt19937& rng) {
    Query q;
    const char* labels[] = {"A", "B"};
    if (rng() % 3 == 0) q.a_label = labels[rng() % 2];
    if (rng() % 4 == 0) q.a_map = static_cast<int>(rng() % 4);
    q.hop = rng() % 3 != 0;
    if (q.hop) {
        q.direction = static_cast<int>(rng() % 3);
        if (rng() % 3 == 0) q.b_label = labels[rng() % 2];
        if (rng() % 4 == 0) q.b_map = static_cast<int>(rng() % 4);
        if (rng() % 3 == 0) q.type = rng() % 2 ? "R" : "S";
        if (rng() % 3 == 0) {
            const int lo = static_cast<int>(rng() % 3);
            // The lower bound is 0 to 2 and the upper up to 2 more, so walks have at most 4 edges.
            // The property map is drawn only without a range, because a map on a variable-length
            // relationship is one of the refused forms below.
            q.range = std::pair{lo, lo + static_cast<int>(rng() % 3)};
        } else if (rng() % 4 == 0) {
            q.r_map = static_cast<int>(rng() % 3);
        }
    }
    const char* ops[] = {"=", "!=", "<", ">", "<=", ">="};
    for (size_t k = rng() % 3; k > 0; --k) {
        Comparison c;
        // Without a hop only a exists, so a comparison must not name b or r.
        c.place = q.hop ? "abr"[rng() % 3] : 'a';
        c.property = rng() % 4 == 0 ? "id" : c.place == 'r' ? "w" : "p";
        c.op = ops[rng() % 6];
        // Values 0 to 3 overlap the ranges of p, w and the ids, so that comparisons both hold and
        // fail.
        c.value = static_cast<int>(rng() % 4);
        q.where.push_back(c);
    }
    q.parenthesised = !q.where.empty() && rng() % 3 == 0;
    q.count = rng() % 4 == 0;
    // Only queries returning rows get a LIMIT, and 0 is among its values, which asks for an empty
    // answer.
    if (!q.count && rng() % 4 == 0) q.limit = static_cast<int>(rng() % 4);
    return q;
}

TEST(CypherDifferential, MatchAgreesWithABruteForceEnumerator) {
    // The fixed seed makes a failure repeatable. Adding or removing a draw in either generator
    // changes the cases that follow.
    std::mt19937 rng(73);
    int compared = 0, nonempty = 0;
    for (int round = 0; round < 300; ++round) {
        const TestGraph g = random_graph(rng);
        const GraphStore store = store_of(g);
        for (int k = 0; k < 10; ++k) {
            const Query q = random_query(rng);
            const std::string text = text_of(q);
            Lines got = rows_of(execute_cypher_query(store, text));
            Lines want = enumerate(g, q);
            // The queries ask for no order, so both sides are sorted before comparing.
            // std::includes needs sorted input as well, and it respects duplicates: a row returned
            // twice must be matched twice.
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            if (q.limit) {
                // Which rows a LIMIT keeps is not defined: as many as it allows, each a match.
                EXPECT_EQ(got.size(), std::min<size_t>(want.size(), static_cast<size_t>(*q.limit))) << text;
                EXPECT_TRUE(std::includes(want.begin(), want.end(), got.begin(), got.end())) << text;
            } else {
                EXPECT_EQ(got, want) << "round " << round << ": " << text;
            }
            ++compared;
            // Counts are left out because they give a row even when nothing matches.
            nonempty += !want.empty() && !q.count;
        }
    }
    EXPECT_EQ(compared, 3000);
    EXPECT_GT(nonempty, 600) << "of " << compared;  // the draw is not all empty answers
}

// A form outside the subset, written into a valid query: refused, never answered.
TEST(CypherDifferential, FormsOutsideTheSubsetAreRefused) {
    using Mutation = std::function<std::string(const std::string&)>;
    // Builds a mutation that rewrites the first occurrence of from, or returns an empty text when
    // there is none. On "MATCH (a) RETURN a.id", the unclosed bracket form gives "MATCH
    // (a)-[r->(z) RETURN a.id".
    auto replace = [](const char* from, const char* to) {
        return Mutation([from, to](const std::string& t) {
            const size_t at = t.find(from);
            return at == std::string::npos ? std::string() : t.substr(0, at) + to + t.substr(at + std::string(from).size());
        });
    };
    // Forms anchored on "(a)" fit only queries whose first node has no label and no map. The
    // others find their place in every query, since " RETURN " and "(a" are always written. On a
    // query that already has a WHERE, a form with its own adds a second one.
    const std::vector<std::pair<const char*, Mutation>> forms = {
        {"RETURN DISTINCT", replace(" RETURN ", " RETURN DISTINCT ")},
        {"ORDER BY", [](const std::string& t) { return t + " ORDER BY a.id DESC"; }},
        {"SKIP", [](const std::string& t) { return t + " SKIP 1"; }},
        {"WHERE NOT", replace(" RETURN ", " WHERE NOT a.p = 1 RETURN ")},
        {"OR", replace(" RETURN ", " WHERE a.p = 1 OR a.p = 2 RETURN ")},
        {"XOR", replace(" RETURN ", " WHERE a.p = 1 XOR a.p = 2 RETURN ")},
        {"IS NULL", replace(" RETURN ", " WHERE a.p IS NULL RETURN ")},
        {"IN list", replace(" RETURN ", " WHERE a.p IN [1, 2] RETURN ")},
        {"property against property", replace(" RETURN ", " WHERE a.p = a.id RETURN ")},
        {"value on the left", replace(" RETURN ", " WHERE 1 = a.p RETURN ")},
        {"bare word value", replace(" RETURN ", " WHERE a.p = one RETURN ")},
        {"boolean value", replace(" RETURN ", " WHERE a.p = true RETURN ")},
        {"parameter", replace(" RETURN ", " WHERE a.p = $x RETURN ")},
        {"second relationship", replace(" RETURN ", "-[s]->(c)-[t]->(d) RETURN ")},
        {"second pattern", replace(" RETURN ", ", (c) RETURN ")},
        {"unclosed bracket", replace("(a)", "(a)-[r->(z)")},
        {"arrows at both ends", replace("(a)", "(a)<-[q]->(z)")},
        {"hop bound not a count", replace("(a)", "(a)-[q*1..x]->(z)")},
        {"second label", replace("(a", "(a:A:B")},
        {"map on a variable-length relationship", replace("(a)", "(a)-[q*1..2 {w: 1}]->(z)")},
        {"LIMIT word", [](const std::string& t) { return t + " LIMIT ten"; }},
        {"LIMIT negative", [](const std::string& t) { return t + " LIMIT -1"; }},
        {"whole variable", replace(" RETURN ", " RETURN a, ")},
        {"nested property", replace(" RETURN ", " RETURN a.p.q, ")},
        {"function call", replace(" RETURN ", " RETURN size(a.p), ")},
        {"count of a variable", replace(" RETURN ", " RETURN count(a), ")},
        {"WITH", replace(" RETURN ", " WITH a RETURN ")},
        {"UNION", [](const std::string& t) { return t + " UNION MATCH (n) RETURN n.id"; }},
        {"comment", replace(" RETURN ", " // note\nRETURN ")},
        {"trailing text", [](const std::string& t) { return t + " junk"; }},
    };
    std::mt19937 rng(7373);
    // One graph serves all the queries, as the refusals tested here are about the query text.
    const GraphStore store = store_of(random_graph(rng));
    size_t refused = 0;
    for (int k = 0; k < 40; ++k) {
        Query q = random_query(rng);
        q.limit.reset();  // the LIMIT forms come at the end
        const std::string base = text_of(q);
        // The query must be accepted before it is changed; otherwise a refusal would say nothing
        // about the form.
        ASSERT_TRUE(execute_cypher_query(store, base)) << base;
        for (const auto& [name, mutate] : forms) {
            const std::string text = mutate(base);
            if (text.empty()) continue;  // the form has no place in this query
            const auto r = execute_cypher_query(store, text);
            EXPECT_FALSE(r) << name << ": " << text;
            if (!r) {
                EXPECT_EQ(r.error().kind(), DbError::Kind::SqlSyntax) << text;
            }
            ++refused;
        }
    }
    // At least 26 of the 30 forms apply to each of the 40 queries, so 1040 or more are tried. The
    // bound of 800 catches anchors that no longer match and would let the loop skip nearly
    // everything.
    EXPECT_GT(refused, 40u * 20);
}

}  // namespace
}  // namespace pelmora
