// Cypher through the database handle: what MATCH binds and returns, what CREATE adds and
// stores, what a failure leaves, and which locks the paths take.
#include <algorithm>
#include <chrono>
#include <functional>
#include <tuple>
#include <future>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "apps/pelmora_sql/sql_session.h"
#include "tests/pelmora/support/state_digest.h"
#include "pelmora/database/cypher_exec.h"
#include "pelmora/database/database.h"
#include "pelmora/pager/fault_storage.h"
#include "tests/support/temp_dir.h"

namespace pelmora {
namespace {

using halvoren::testing::TempDir;
using namespace std::chrono_literals;

// Each row as "column=Debug(value)" pieces, so names and kinds are both checked.
std::vector<std::string> cells(const DbResult<std::vector<Row>>& rows) {
    // A failed query turns into a one-element list starting with "error ", so a test can expect a
    // refusal and expect rows with the same comparison.
    if (!rows) return {"error " + rows.error().message()};
    std::vector<std::string> out;
    for (const Row& r : *rows) {
        std::string line;
        // Columns are joined by one space in RETURN order, so a changed order, a renamed column or
        // a value of another kind each makes the line differ.
        for (size_t i = 0; i < r.values.size(); ++i)
            line += (i ? " " : "") + r.names()[i] + "=" + value_debug(r.values[i]);
        out.push_back(line);
    }
    return out;
}

using Lines = std::vector<std::string>;

// Every test gets its own directory and database file, so node and edge ids start again at 1 and
// the expectations can name them literally.
class CypherDb : public ::testing::Test {
protected:
    void SetUp() override {
        // The error is read only when the assertion fails, because the streamed message is
        // evaluated only then. The handle is moved into an optional so that a test can drop it and
        // open the same file again.
        auto opened = Database::open(dir.file("db.pelmo"));
        ASSERT_TRUE(opened) << opened.error().message();
        db.emplace(std::move(*opened));
    }
    // The assertion returns from this helper, not from the calling test. After a failed setup
    // statement the test goes on and later expectations fail too, so the first failure in the
    // output is the one to look at.
    void run(const std::string& sql) {
        auto r = db->execute(sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().message();
    }
    Lines q(const std::string& text) { return cells(db->query(text)); }
    // 1 Al (Person), 2 Bo (person), 3 Cy (Robot); 1 -KNOWS-> 2, 2 -KNOWS-> 3, 3 -LIKES-> 1.
    void people() {
        // Later queries rely on the creation order, which gives this node id 1. The number in
        // "big" is 2^63, one more than a signed 64-bit integer can hold, so it comes back as a
        // Real. "close" stands here and on the first edge because the two are read back
        // differently.
        run(R"(CREATE (a:Person {"name":"Al","age":31,"score":1.5,"close":true,"tags":[1, 2],"nil":null,"big":9223372036854775808}))");
        run(R"(CREATE (:person {"name":"Bo","age":30}))");
        run(R"(CREATE (:Robot {"name":"Cy"}))");
        // The numbers in parentheses are ids of existing nodes, so the three nodes must be created
        // first. The edges take ids 1, 2 and 3 in this order.
        run(R"(CREATE (1)-[:KNOWS {"since":2019,"close":true,"weight":0.5}]->(2))");
        run(R"(CREATE (2)-[:KNOWS]->(3))");
        run(R"(CREATE (3)-[:LIKES]->(1))");
    }
    // Members are destroyed in reverse order, so the database handle goes before the directory
    // that holds its file. Swapping the two declarations would reverse that.
    TempDir dir;
    std::optional<Database> db;
};

// The names a, b, e and n double as built-in names for the places of a pattern. The cases separate
// a name the query binds from one that falls back to a place.
TEST_F(CypherDb, PatternVariablesNameWhatTheyStandOn) {
    people();
    EXPECT_EQ(q("MATCH (p)-[:KNOWS]->(q) RETURN p.name, q.name"),
              (Lines{"p.name=Text(\"Al\") q.name=Text(\"Bo\")", "p.name=Text(\"Bo\") q.name=Text(\"Cy\")"}));
    // The names are crossed on purpose: b is the source and a the target. For the edge 3 -> 1 that
    // makes b Cy and a Al, so a bound name wins over the built-in meaning.
    EXPECT_EQ(q("MATCH (b)-[:LIKES]->(a) RETURN a.name, b.name"), (Lines{"a.name=Text(\"Al\") b.name=Text(\"Cy\")"}));
    // Fixed names answer only for a place without a variable.
    EXPECT_EQ(q("MATCH (:Robot)-[]->() RETURN a.name, e.label, b.name, n.name, x.name"),
              (Lines{"a.name=Text(\"Cy\") e.label=Text(\"LIKES\") b.name=Text(\"Al\") n.name=Text(\"Cy\") x.name=Null"}));
    // Once p, r and t name the three places, a, e and b stand for nothing and give Null instead of
    // an error.
    EXPECT_EQ(q("MATCH (p:Robot)-[r]->(t) RETURN a.name, e.label, b.name, r.label, t.id"),
              (Lines{"a.name=Null e.label=Null b.name=Null r.label=Text(\"LIKES\") t.id=Integer(1)"}));
    // The label is matched without regard to case, so "person" finds both Person and person. The
    // alias replaces the column name, while n.id keeps its own text.
    EXPECT_EQ(q("MATCH (n:person) RETURN n.name AS who, n.id"),
              (Lines{"who=Text(\"Al\") n.id=Integer(1)", "who=Text(\"Bo\") n.id=Integer(2)"}));
    // label and properties answer from the node itself and not from its map. The map comes back as
    // compact JSON text.
    EXPECT_EQ(q("MATCH (n:Robot) RETURN n.label, n.properties"),
              (Lines{"n.label=Text(\"Robot\") n.properties=Text(\"{\\\"name\\\":\\\"Cy\\\"}\")"}));
}

TEST_F(CypherDb, PropertyValuesByKind) {
    people();
    // A stored null reads as the text "null", while a missing key reads as Null, so the two can be
    // told apart. A boolean on a node becomes Integer(1), and a list comes back as JSON text
    // without the space it was written with.
    EXPECT_EQ(q("MATCH (n:Person) WHERE n.name = 'Al' RETURN n.age, n.score, n.close, n.tags, n.nil, n.big, n.none"),
              (Lines{"n.age=Integer(31) n.score=Real(1.5) n.close=Integer(1) n.tags=Text(\"[1,2]\") n.nil=Text(\"null\") "
                     "n.big=Real(9.223372036854776e18) n.none=Null"}));
    // The same boolean on an edge comes back as Text("true"), unlike on a node. The id, from_id
    // and to_id columns come from the edge record, not from its property map.
    EXPECT_EQ(q("MATCH (a)-[e:KNOWS]->(b) WHERE a.id = 1 RETURN e.since, e.close, e.weight, e.label, e.id, e.from_id, e.to_id"),
              (Lines{"e.since=Integer(2019) e.close=Text(\"true\") e.weight=Real(0.5) e.label=Text(\"KNOWS\") "
                     "e.id=Integer(1) e.from_id=Integer(1) e.to_id=Integer(2)"}));
}

TEST_F(CypherDb, WhereComparesAndCounts) {
    // The expected ids depend on this data: node 1 has age 31 and score 1.5, node 2 has age 30 and
    // no score, and node 3 has neither.
    people();
    struct Case {
        const char* text;
        Lines want;
    };
    // Ordering compares numbers across kinds, so 1.5 > 1 and 31 > 30.5 hold, but equality keeps
    // kinds apart and 31 = 31.0 finds nothing. A missing age satisfies != 31, which lets node 3
    // through. Ordering against a text matches no row here. With count(*) the other columns
    // vanish, one row comes back even for zero matches, and LIMIT 0 does not remove it. The
    // undirected pattern gives the outgoing neighbour 3 before the incoming 1.
    const Case cases[] = {
        {"MATCH (n) WHERE n.score > 1 RETURN n.id", {"n.id=Integer(1)"}},
        {"MATCH (n) WHERE n.score >= 1 RETURN n.id", {"n.id=Integer(1)"}},
        {"MATCH (n) WHERE n.score >= 1.5 AND n.score <= 1.5 RETURN n.id", {"n.id=Integer(1)"}},
        {"MATCH (n) WHERE n.age > 30.5 RETURN n.id", {"n.id=Integer(1)"}},
        {"MATCH (n) WHERE n.age <= 30 RETURN n.id", {"n.id=Integer(2)"}},
        {"MATCH (n) WHERE n.age = 31.0 RETURN n.id", {}},
        {"MATCH (n) WHERE n.age != 31 RETURN n.id", {"n.id=Integer(2)", "n.id=Integer(3)"}},
        {"MATCH (n) WHERE n.name > 'A' RETURN n.id", {}},
        {"MATCH (n) WHERE n.age > 'x' RETURN n.id", {}},
        {"MATCH (n) RETURN count(*)", {"count(*)=Integer(3)"}},
        {"MATCH (n) RETURN n.name, COUNT(*) AS c", {"c=Integer(3)"}},
        {"MATCH (n) WHERE n.age > 100 RETURN count(*)", {"count(*)=Integer(0)"}},
        {"MATCH (n) RETURN n.id LIMIT 2", {"n.id=Integer(1)", "n.id=Integer(2)"}},
        {"MATCH (n) RETURN n.id LIMIT 0", {}},
        {"MATCH (n) RETURN count(*) LIMIT 0", {"count(*)=Integer(3)"}},
        {"MATCH (a)-[:knows]-(b) WHERE a.id = 2 RETURN b.id", {"b.id=Integer(3)", "b.id=Integer(1)"}},
        {"MATCH (a)<-[:KNOWS]-(b) WHERE a.id = 2 RETURN b.id", {"b.id=Integer(1)"}},
    };
    // The query text is streamed as well, since the failing line number is the same for every
    // entry of the table.
    for (const Case& c : cases) EXPECT_EQ(q(c.text), c.want) << c.text;
}

TEST_F(CypherDb, VariableLengthPathsArePerPath) {
    // 1 -> 2 -> 3 -> 4 and 1 -> 3: node 4 is two hops away through 3 even though the step
    // 3 -> 4 was already taken at depth 3.
    for (int i = 0; i < 4; ++i) run("CREATE (:N)");
    // Edge ids follow this list: 1 is 1 -> 2, 2 is 2 -> 3, 3 is 3 -> 4 and 4 is 1 -> 3.
    for (const char* e : {"CREATE (1)-[:R]->(2)", "CREATE (2)-[:R]->(3)", "CREATE (3)-[:R]->(4)", "CREATE (1)-[:R]->(3)"})
        run(e);
    // Each binding carries the last edge of its path.
    EXPECT_EQ(q("MATCH (s)-[r*2..3]->(t) WHERE s.id = 1 RETURN t.id, r.id, e.id"),
              (Lines{"t.id=Integer(3) r.id=Integer(2) e.id=Null", "t.id=Integer(4) r.id=Integer(3) e.id=Null",
                     "t.id=Integer(4) r.id=Integer(3) e.id=Null"}));
    // With no upper bound the range still yields the same three paths as 2..3, because no path
    // here is longer than three steps.
    EXPECT_EQ(q("MATCH (s)-[*2..]->(t) WHERE s.id = 1 RETURN count(*)"), (Lines{"count(*)=Integer(3)"}));
    // The two one-step paths, 1 -> 2 and 1 -> 3, join the three longer ones, which makes five.
    EXPECT_EQ(q("MATCH (s)-[*]->(t) WHERE s.id = 1 RETURN count(*)"), (Lines{"count(*)=Integer(5)"}));
    EXPECT_EQ(q("MATCH (s)-[*1]->(t) WHERE s.id = 1 RETURN t.id"), (Lines{"t.id=Integer(2)", "t.id=Integer(3)"}));
    // A range whose lower bound exceeds its upper one is valid and matches nothing, so the count
    // is 0 and not an error.
    EXPECT_EQ(q("MATCH (s)-[*3..2]->(t) RETURN count(*)"), (Lines{"count(*)=Integer(0)"}));
}

TEST_F(CypherDb, ExpansionStopsAtTheHopLimitAndInCycles) {
    // A chain of 20 nodes: "*" reaches 16 hops, no more. A two-node cycle from 1 yields 2
    // then 1, and the step 1 -> 2 is not taken twice on one path.
    for (int i = 0; i < 20; ++i) run("CREATE (:C)");
    // Nineteen edges make nodes 2 to 20 reachable from node 1, three more than the limit allows,
    // so a result of 16 can only come from the limit.
    for (int i = 1; i < 20; ++i) run("CREATE (" + std::to_string(i) + ")-[:R]->(" + std::to_string(i + 1) + ")");
    EXPECT_EQ(q("MATCH (s)-[*]->(t) WHERE s.id = 1 RETURN count(*)"), (Lines{"count(*)=Integer(16)"}));
    // This edge closes a cycle between 1 and 2 while the chain onward from 2 stays in place.
    run("CREATE (2)-[:BACK]->(1)");
    // The paths from 1 end at 2, at 1 by way of the new edge, and at 3 and 4 along the chain. The
    // condition on t.id drops the last two. After the return to 1 the only way on is the edge 1 ->
    // 2, which is already used.
    EXPECT_EQ(q("MATCH (s)-[*1..3]->(t) WHERE s.id = 1 AND t.id <= 2 RETURN t.id"),
              (Lines{"t.id=Integer(2)", "t.id=Integer(1)"}));
    // An explicit bound above 16 is an error, whereas the open "*" is quietly held to 16.
    EXPECT_EQ(q("MATCH (s)-[*17]->(t) RETURN t.id"),
              (Lines{"error SQL syntax error: Variable-length pattern allows at most 16 hops, got '17'"}));
}

// The queries run straight on a GraphStore, without a database file. The limited query returns
// target 2 and then 1, so the walk goes deeper, 1 -> 2 -> 1, before it tries the next neighbour 3.
TEST(CypherExpansion, ManyPathsFailInsteadOfRunningOn) {
    // A complete graph on 30 nodes: about 730,000 paths of at most 4 steps from each node,
    // far more than ten million of 16.
    GraphStore g;
    // Each ordered pair of different nodes gets one edge, 30 * 29 = 870 in all, and each edge
    // needs its own id.
    uint64_t edge = 1;
    for (uint64_t a = 1; a <= 30; ++a) g.insert_node(Node{a, "K", "{}", std::nullopt});
    for (uint64_t a = 1; a <= 30; ++a)
        for (uint64_t b = 1; b <= 30; ++b)
            if (a != b) g.insert_edge(Edge{edge++, a, b, "R", 1, "{}"});
    const std::string too_many = "error SQL syntax error: Variable-length pattern takes more than 10000000 steps";
    EXPECT_EQ(cells(execute_cypher_query(g, "MATCH (a)-[*]->(b) RETURN count(*)")), (Lines{too_many}));
    // The four-step range alone passes the bound because the steps of all start nodes add up: 30
    // starts with 730,046 paths each make about 21.9 million. One start is therefore fine and
    // thirty are not. The 730,046 are 29 + 841 + 24,360 + 704,816 paths of one to four steps,
    // after walks that repeat an edge are left out.
    EXPECT_EQ(cells(execute_cypher_query(g, "MATCH (a)-[*1..4]->(b) RETURN count(*)")), (Lines{too_many}));
    // A condition on the source alone is tested before walking from a node, so one start
    // node stays within the bound; a condition on the target is not.
    EXPECT_EQ(cells(execute_cypher_query(g, "MATCH (a)-[*1..4]->(b) WHERE a.id = 1 RETURN count(*)")),
              (Lines{"count(*)=Integer(730046)"}));
    // The target is known only once a path has been walked, so this condition saves no steps and
    // the query fails like the unconditioned one.
    EXPECT_EQ(cells(execute_cypher_query(g, "MATCH (a)-[*1..4]->(b) WHERE b.id = 1 RETURN count(*)")), (Lines{too_many}));
    // A LIMIT that is met stops the walk before the bound.
    EXPECT_EQ(cells(execute_cypher_query(g, "MATCH (a)-[*]->(b) RETURN b.id LIMIT 2;")),
              (Lines{"b.id=Integer(2)", "b.id=Integer(1)"}));
}

// Forms once answered silently wrong: each now answers right or is refused by name.
TEST_F(CypherDb, FormsOutsideTheSubsetAreRefusedOrAnsweredRight) {
    // The three N nodes get ids 1 to 3 with p equal to the id, and Bo gets id 4 and has no p. A
    // query on p therefore cannot match Bo by accident.
    for (const char* text : {"CREATE (:N {p: 1})", "CREATE (:N {p: 2})", "CREATE (:N {p: 3})", "CREATE (1)-[:R]->(2)",
                             "CREATE (2)-[:R]->(3)", "CREATE (b:Person {name: 'Bo'})"})
        run(text);
    // A refusal and a set of rows share one table because q renders both as lines. The error text
    // is compared in full, so a query refused for another reason than the named one also fails.
    const struct {
        const char* text;
        Lines want;
    } cases[] = {
        {"MATCH (a:N) RETURN DISTINCT a.p", {"error SQL syntax error: Cypher RETURN DISTINCT is not supported"}},
        {"MATCH (a) RETURN a.id ORDER BY a.id DESC", {"error SQL syntax error: Cypher ORDER BY is not supported"}},
        {"MATCH (a) WHERE NOT a.p = 1 RETURN a.id", {"error SQL syntax error: NOT is not supported in a Cypher WHERE clause"}},
        {"MATCH (a) WHERE (a.p = 1) RETURN a.id", {"a.id=Integer(1)"}},
        {"MATCH (a)-[r]->(b)-[s]->(c) RETURN a.id, b.id, c.id",
         {"error SQL syntax error: Cypher patterns of more than one relationship are not supported"}},
        {"MATCH (a)-[r]->(b), (c) RETURN a.id, c.id",
         {"error SQL syntax error: Cypher MATCH of more than one pattern is not supported"}},
        {"MATCH (a {p: 1}) RETURN a.id", {"a.id=Integer(1)"}},
        {"MATCH (x)-[:R]->({p: 3}) RETURN x.id", {"x.id=Integer(2)"}},
        {"MATCH (a)-[r->(b) RETURN a.id",
         {"error SQL syntax error: Expected ']' closing the relationship pattern in Cypher query, found '->(b) RETURN a.id'"}},
        {"MATCH (a)-[r*1..x]->(b) RETURN a.id", {"error SQL syntax error: Cypher hop bound must be a count: 'x'"}},
        {"MATCH (a) RETURN a.id LIMIT ten", {"error SQL syntax error: Cypher LIMIT must be a count: 'ten'"}},
        {"MATCH (b:Person) RETURN b.name, b.properties", {"b.name=Text(\"Bo\") b.properties=Text(\"{\\\"name\\\":\\\"Bo\\\"}\")"}},
        {"MATCH (a)-[:R]->(b)\nRETURN a.p, b.p", {"a.p=Integer(1) b.p=Integer(2)", "a.p=Integer(2) b.p=Integer(3)"}},
        {"MATCH (a) RETURN a", {"error SQL syntax error: Cypher RETURN items must be variable.property or count(*): 'a'"}},
        {"MATCH (a) WHERE a.p = a.id RETURN a.id",
         {"error SQL syntax error: Cypher WHERE condition must compare variable.property with a value: 'a.p = a.id'"}},
    };
    for (const auto& c : cases) EXPECT_EQ(q(c.text), c.want) << c.text;
}

// An operator, a keyword or a parenthesis inside a quoted literal belongs to the literal.
TEST_F(CypherDb, QuotedLiteralsKeepOperatorsAndParentheses) {
    run(R"~(CREATE (n:P {"name": "x!=y"}))~");
    run(R"~(CREATE (n:P {"name": "other"}))~");
    // The text "(1)-[:R]->(2)" ends in a parenthesis followed by a quote, which would close a
    // plain raw string early. The ~ in the delimiter prevents that.
    run(R"~(CREATE (n:P {"t": "x)y", "u": "a AND b RETURN c", "w": "(1)-[:R]->(2)"}))~");
    // The note holds a closing bracket, a parenthesis and an arrow, so searching for the first ']'
    // would cut the relationship pattern in the middle of the text.
    run(R"~(CREATE (1)-[:R {"note": "a]b)->(c"}]->(2))~");
    // Node 3 has no name and so satisfies != as well. Where a literal merely contains "<=" or
    // "OR", the right answer is an empty result and not a syntax error.
    const struct {
        const char* text;
        Lines want;
    } cases[] = {
        {"MATCH (a) WHERE a.name = 'x!=y' RETURN a.id", {"a.id=Integer(1)"}},
        {"MATCH (a) WHERE a.name != \"x!=y\" RETURN a.id", {"a.id=Integer(2)", "a.id=Integer(3)"}},
        {"MATCH (a) WHERE a.name = '<=' RETURN a.id", {}},
        {"MATCH (a) WHERE a.t = 'x)y' RETURN a.id, a.t", {"a.id=Integer(3) a.t=Text(\"x)y\")"}},
        {"MATCH (a) WHERE a.u = 'a AND b RETURN c' AND a.id >= 3 RETURN a.id, a.w",
         {"a.id=Integer(3) a.w=Text(\"(1)-[:R]->(2)\")"}},
        {"MATCH (a)-[e]->(b) RETURN a.id, e.note, b.id", {"a.id=Integer(1) e.note=Text(\"a]b)->(c\") b.id=Integer(2)"}},
        {"MATCH (a) WHERE a.name = 'x OR y' RETURN a.id", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(q(c.text), c.want) << c.text;
}

// A graph of nodes 1..n (label N) and edges (from, to, type), ids from 1 in list order.
struct SmallGraph {
    uint64_t nodes;
    // The id of an edge is not kept here: it is its position plus one. Both build and brute_force
    // derive it that way, and the r.id columns agree only while they do.
    std::vector<std::tuple<uint64_t, uint64_t, const char*>> edges;
};

GraphStore build(const SmallGraph& sg) {
    GraphStore g;
    for (uint64_t n = 1; n <= sg.nodes; ++n) g.insert_node(Node{n, "N", "{}", std::nullopt});
    uint64_t id = 1;
    // Weight and properties are fixed because the patterns compared with the brute force look only
    // at ids and types.
    for (const auto& [from, to, type] : sg.edges) g.insert_edge(Edge{id++, from, to, type, 1, "{}"});
    return g;
}

// The paths of a pattern by brute force over the edge list: every walk of min..max edges,
// no edge twice, each edge taken along the pattern's direction (an undirected pattern takes
// an edge either way, a self-loop once); with `same_node` only walks back to the start.
Lines brute_force(const SmallGraph& sg, TraverseDirection dir, uint64_t min, uint64_t max, const char* type,
                  bool same_node) {
    Lines out;
    // One flag per edge position, shared by the whole recursion. It tells parallel edges apart,
    // which a record of visited nodes or of node pairs could not do.
    std::vector<bool> used(sg.edges.size(), false);
    // The line must have exactly the form cells gives, column names included, since the two lists
    // are compared as text. A path without an edge shows r.id as Null.
    auto emit = [&](uint64_t start, uint64_t end, std::optional<uint64_t> edge) {
        if (same_node && end != start) return;
        const std::string r = edge ? fmt::format("Integer({})", *edge) : "Null";
        out.push_back(same_node ? fmt::format("s.id=Integer({}) s.id=Integer({}) r.id={}", start, start, r)
                                : fmt::format("s.id=Integer({}) t.id=Integer({}) r.id={}", start, end, r));
    };
    // A std::function is used because the lambda has to call itself by name.
    std::function<void(uint64_t, uint64_t, uint64_t)> walk = [&](uint64_t start, uint64_t at, uint64_t length) {
        // The length is checked before any edge is tried, so a maximum of 0 takes no step at all.
        if (length == max) return;
        for (size_t e = 0; e < sg.edges.size(); ++e) {
            const auto& [from, to, t] = sg.edges[e];
            if (used[e] || (type && std::string_view(t) != type)) continue;
            std::optional<uint64_t> next;
            // The second test is an else branch so that a self-loop, whose two ends both equal the
            // current node, is taken once in an undirected pattern and not once per end.
            if (dir != TraverseDirection::Incoming && from == at) next = to;
            else if (dir != TraverseDirection::Outgoing && to == at) next = from;
            if (!next) continue;
            used[e] = true;
            // The path is reported when it is long enough and is then extended as well, so with
            // 1..3 a path of one edge counts in its own right and as the start of longer ones.
            if (length + 1 >= min) emit(start, *next, e + 1);
            walk(start, *next, length + 1);
            // Clearing the flag on the way back frees the edge for sibling paths. It also leaves
            // every flag false before the next start node.
            used[e] = false;
        }
    };
    for (uint64_t n = 1; n <= sg.nodes; ++n) {
        // The path without an edge has no step to report it, so it is emitted here, once for each
        // node.
        if (min == 0) emit(n, n, std::nullopt);
        walk(n, n, 0);
    }
    // The comparison is about which paths exist, not their order. Duplicates are kept, because
    // different paths may render as the same line and their number matters.
    std::sort(out.begin(), out.end());
    return out;
}

// Relationship isomorphism: within one match no relationship is used twice, a variable
// written twice is one node, and a range from 0 includes the path of no relationship.
TEST(CypherIsomorphism, MatchAgreesWithABruteForceEnumerator) {
    // The graphs grow from one edge, through parallel edges with a way back, to cycles with
    // self-loops on nodes 1 and 2, and then to edges in both directions between 2 and 4 with a
    // loop on 4.
    const SmallGraph graphs[] = {
        {2, {{1, 2, "R"}}},
        {2, {{1, 2, "R"}, {1, 2, "R"}, {2, 1, "S"}}},
        {3, {{1, 1, "R"}, {1, 2, "R"}, {2, 3, "S"}, {3, 1, "R"}, {2, 2, "S"}}},
        {4, {{1, 2, "R"}, {3, 2, "R"}, {2, 4, "S"}, {4, 4, "R"}, {4, 2, "R"}, {4, 3, "S"}}},
    };
    // The bounds are written out by hand next to the text, so the parser's reading of a form such
    // as "*..2", meaning 1 to 2, is checked too.
    const struct {
        const char* text;  // inside the brackets after the variable
        uint64_t min, max;
    } ranges[] = {{"", 1, 1}, {"*0", 0, 0}, {"*0..2", 0, 2}, {"*1..3", 1, 3}, {"*2", 2, 2}, {"*3..4", 3, 4}, {"*..2", 1, 2}};
    // The two strings go on either side of the brackets. An incoming pattern has its arrow head in
    // the left one.
    const struct {
        const char* left;
        const char* right;
        TraverseDirection dir;
    } arrows[] = {{"-", "->", TraverseDirection::Outgoing},
                  {"<-", "-", TraverseDirection::Incoming},
                  {"-", "-", TraverseDirection::Both}};
    size_t checked = 0;
    for (size_t gi = 0; gi < std::size(graphs); ++gi) {
        const GraphStore g = build(graphs[gi]);
        for (const auto& range : ranges)
            for (const auto& arrow : arrows)
                for (const char* type : {static_cast<const char*>(nullptr), "R"})
                    for (bool same_node : {false, true}) {
                        // This first gives a text without a range, such as "MATCH (s)-[r:R]->(t)
                        // RETURN s.id, t.id, r.id". When same_node is set, s is written at both
                        // ends and returned twice.
                        const std::string text = fmt::format(
                            "MATCH (s){}[r{}{}]{}({}) RETURN {}, r.id", arrow.left, type ? ":" : "", type ? type : "",
                            arrow.right, same_node ? "s" : "t", same_node ? "s.id, s.id" : "s.id, t.id");
                        const std::string pattern = text.substr(0, text.find(" RETURN"));
                        // The range goes in just before the closing bracket, after any type, as in
                        // "[r:R*0..2]". The pattern holds a single ']', so the first one found is
                        // the right one.
                        const std::string with_range = pattern.substr(0, pattern.find(']')) + range.text +
                                                       pattern.substr(pattern.find(']')) + text.substr(pattern.size());
                        Lines got = cells(execute_cypher_query(g, with_range));
                        std::sort(got.begin(), got.end());
                        EXPECT_EQ(got, brute_force(graphs[gi], arrow.dir, range.min, range.max, type, same_node))
                            << "graph " << gi << ": " << with_range;
                        ++checked;
                    }
    }
    // The product of all table sizes, 336, shows that no loop ended early or ran over an empty
    // table.
    EXPECT_EQ(checked, 4u * 7 * 3 * 2 * 2);

    // The three shapes as first seen: one edge walked back, parallel edges, a loop pattern.
    const GraphStore one = build(graphs[0]), parallel = build(graphs[1]);
    // Going back from 2 to 1 would use the single edge twice, so the range up to 2 adds nothing to
    // the one-step matches in either direction.
    EXPECT_EQ(cells(execute_cypher_query(one, "MATCH (x)-[*1..2]-(y) RETURN x.id, y.id")),
              (Lines{"x.id=Integer(1) y.id=Integer(2)", "x.id=Integer(2) y.id=Integer(1)"}));
    // From node 1 the walk can go out on edge 1, back on 3 and out on 2, or use 1 and 2 the other
    // way round. That gives two equal rows. From node 2 it would need edge 3 twice.
    EXPECT_EQ(cells(execute_cypher_query(parallel, "MATCH (a)-[*3]->(b) RETURN a.id, b.id")),
              (Lines{"a.id=Integer(1) b.id=Integer(2)", "a.id=Integer(1) b.id=Integer(2)"}));
    EXPECT_EQ(cells(execute_cypher_query(one, "MATCH (a)-[]->(a) RETURN a.id")), Lines{});
}

TEST_F(CypherDb, CreateTakesTheNextIdAndNeedsExistingEnds) {
    // Success is returned as "ok", so a statement that wrongly succeeds shows up as a text
    // mismatch instead of reading the error of a good result.
    auto fails = [&](const char* text) {
        auto r = db->execute(text);
        return r ? std::string("ok") : r.error().message();
    };
    // The graph is still empty, so both ends are missing, and the source is the one reported.
    EXPECT_EQ(fails("CREATE (1)-[:KNOWS]->(2)"), "SQL syntax error: Source node #1 does not exist in graph");
    EXPECT_EQ(*db->execute("CREATE (x:Person)"), 1u);
    EXPECT_EQ(*db->execute("create(:Person)"), 1u);
    // An explicit id leaves a gap. The next CREATE gets 11, one past the highest id, and not the
    // free id 3.
    run("GRAPH INSERT NODE 10 LABEL 'far'");
    EXPECT_EQ(*db->execute("CREATE (y)"), 1u);
    // A name in a CREATE edge is not a variable bound elsewhere. It is taken as the text of an id,
    // and no node has the id "a".
    EXPECT_EQ(fails("CREATE (a)-[:R]->(b)"), "SQL syntax error: Source node #a does not exist in graph");
    EXPECT_EQ(fails("CREATE (1)-[:R]->(+7)"), "SQL syntax error: Target node #7 does not exist in graph");
    EXPECT_EQ(fails("CREATE (1)->(2)"),
              "SQL syntax error: Expected '[' or '-' in the relationship in Cypher query, found '>(2)'");
    EXPECT_EQ(*db->execute("CREATE (1)-[:R {\"weight\": 2.5}]->(+11)"), 0u);  // counts created nodes
    // The failed statements left no nodes behind. A node created without a label is stored as
    // Entity.
    EXPECT_EQ(q("MATCH (n) RETURN n.id, n.label"),
              (Lines{"n.id=Integer(1) n.label=Text(\"Person\")", "n.id=Integer(2) n.label=Text(\"Person\")",
                     "n.id=Integer(10) n.label=Text(\"far\")", "n.id=Integer(11) n.label=Text(\"Entity\")"}));
    // Stored as well: a reopened database answers the same.
    db.reset();
    auto again = Database::open(dir.file("db.pelmo"));
    ASSERT_TRUE(again);
    // The edge has id 1 although several edge statements failed before it, so a refused edge uses
    // up no id.
    EXPECT_EQ(cells(again->query("MATCH (a)-[r]->(b) RETURN a.id, r.label, r.weight, b.id, r.id")),
              (Lines{"a.id=Integer(1) r.label=Text(\"R\") r.weight=Real(2.5) b.id=Integer(11) r.id=Integer(1)"}));
}

TEST_F(CypherDb, ReadPathRefusesCreate) {
    people();
    // Calling the executor directly on the shared state skips the handle, which would have run
    // this CREATE. The refusal must therefore come from the read path itself.
    db->with_shared_state([&](const EngineState& s) {
        EXPECT_EQ(cells(execute_cypher_query(s.graph, "CREATE (z:Zed)")),
                  (Lines{"error SQL syntax error: Read-only query execution cannot execute Cypher CREATE statement. "
                         "Use execute_mutation."}));
        EXPECT_EQ(s.graph.node_count(), 3u);
    });
    EXPECT_EQ(q("cypher MATCH (n) RETURN n"),
              (Lines{"error SQL syntax error: Unsupported Cypher query: Expected MATCH or CREATE, got 'cypher MATCH (n) "
                     "RETURN n'"}));
    // The keyword has to end where MATCH ends, so a longer word that merely begins with it is
    // refused.
    EXPECT_EQ(q("MATCHx (n) RETURN n.id LIMIT 1"),
              (Lines{"error SQL syntax error: Unsupported Cypher query: Expected MATCH or CREATE, got 'MATCHx (n) "
                     "RETURN n.id LIMIT 1'"}));
}

TEST_F(CypherDb, CreateInsideATransactionUsesAStatementSavepoint) {
    people();
    run("BEGIN");
    run("CREATE (:Temp)");
    // Node 4 exists from the statement before and node 99 does not, so this fails inside an open
    // transaction that already has a change worth keeping.
    EXPECT_FALSE(db->execute("CREATE (4)-[:R]->(99)"));
    // The failed statement must leave the transaction open and its own savepoint gone. Four nodes,
    // not three, show that the earlier CREATE survived.
    db->with_locked_state([](EngineState& s, Pager& p) {
        EXPECT_TRUE(p.in_transaction());
        EXPECT_EQ(p.savepoint_count(), 0u);
        EXPECT_EQ(s.graph.node_count(), 4u);  // the failed edge rolled back to its savepoint only
        EXPECT_EQ(s.graph.edge_count(), 3u);
    });
    run("ROLLBACK");
    EXPECT_EQ(q("MATCH (n) RETURN count(*)"), (Lines{"count(*)=Integer(3)"}));
}

// The pelmora_sql tool sends Cypher reads and GRAPH reads to query, a CREATE to execute.
TEST_F(CypherDb, ToolRunsCypherAndGraphStatements) {
    struct Case {
        const char* text;
        bool rows;
        uint64_t count;
    };
    // The entries share one database and must run in order: the first two create nodes 1 and 2,
    // the third joins them, and the reads depend on that edge. For reads the count is the number
    // of rows, otherwise the number execute returns, which is 0 for an edge.
    const Case cases[] = {
        {"CREATE (x:P)", false, 1},
        {"create(:P)", false, 1},
        {"CREATE (1)-[:R]->(2)", false, 0},
        {"  match (a)-[*1..2]->(b) RETURN b.id", true, 1},
        {"MATCH (a) RETURN count(*)", true, 1},
        {"GRAPH ALGORITHM WCC", true, 2},
        {"GRAPH TRAVERSE FROM 1 DEPTH 2", true, 2},
    };
    for (const Case& c : cases) {
        auto r = pelmora_sql::run_sql(*db, c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().message();
        EXPECT_EQ(r->returns_rows, c.rows) << c.text;
        EXPECT_EQ(c.rows ? r->rows.size() : r->count, c.count) << c.text;
    }
    // In a script "--" inside a Cypher text is an arrow, elsewhere a comment.
    auto items = pelmora_sql::split_script("MATCH (a)-->(b) RETURN count(*);\n-- a comment\nCREATE TABLE t (a INTEGER); -- x\n");
    // The comment after the last semicolon does not become an item of its own.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].text, "MATCH (a)-->(b) RETURN count(*);");
    EXPECT_EQ(cells(db->query(items[0].text)), (Lines{"count(*)=Integer(1)"}));
    // The comment is removed but its line break stays, which leaves two line breaks before the
    // statement.
    EXPECT_EQ(items[1].text, "\n\nCREATE TABLE t (a INTEGER);");
}

// A failed CREATE, at whichever write the storage fails, leaves file, tables and store as
// they were; a store the reload could not rebuild is mended by the next Cypher read.
TEST(CypherCreateFaults, LeaveGraphStoreAndTablesAsBefore) {
    // One text creates a node and the other an edge with a weight, so both kinds of CREATE are
    // interrupted.
    for (const char* text : {"CREATE (n:Person {\"name\": \"Di\"})", "CREATE (1)-[:KNOWS {\"weight\": 3}]->(2)"}) {
        for (bool sticky : {false, true}) {
            TempDir dir;
            const std::string base = dir.file("base.pelmo");
            {
                // The base file is written once and closed at the end of this block. Each round
                // below works on a copy and so starts from the same two nodes.
                auto db = Database::open(base);
                ASSERT_TRUE(db);
                ASSERT_TRUE(db->execute("CREATE (:Person)"));
                ASSERT_TRUE(db->execute("CREATE (:Person)"));
            }
            int failures = 0;
            // k moves the failure point one further in each round, and the loop ends at the first
            // CREATE that finishes without reaching it. The cap of 100 turns a fault that fires
            // forever into a test failure and not an endless loop.
            for (uint64_t k = 0;; ++k) {
                ASSERT_LT(k, 100u) << text;
                const std::string path = dir.file("case" + std::to_string(k) + ".pelmo");
                {
                    auto src = Database::open(base);
                    ASSERT_TRUE(src->execute("VACUUM INTO '" + path + "'"));
                }
                auto fault = std::make_shared<FaultInjectingStorage>(posix_storage());
                PagerOptions options;
                options.storage = fault;
                auto db = Database::open(path, options);
                ASSERT_TRUE(db);
                // The digest is taken before arming, so opening the file and computing the digest
                // cannot set off the fault.
                const std::string before = pelmora_sql::state_digest(*db);
                fault->arm({FaultKind::NoSpace, k, sticky});
                auto r = db->execute(text);
                // The flag is read and the fault disarmed before anything is checked, so the reads
                // below run on working storage.
                const bool fired = fault->fired();
                fault->disarm();
                if (r) {
                    ASSERT_FALSE(fired) << text << " reported success after a failed write, k=" << k;
                    break;
                }
                ++failures;
                // This read has to come before the digest, because it is the Cypher read that
                // mends a store left behind by a failed reload.
                EXPECT_EQ(cells(db->query("MATCH (n) RETURN count(*)")), (Lines{"count(*)=Integer(2)"})) << text << k;
                EXPECT_EQ(pelmora_sql::state_digest(*db), before) << text << " k=" << k << ": " << r.error().message();
            }
            // At least one round must have failed, otherwise the loop would have checked nothing
            // about recovery.
            EXPECT_GT(failures, 0) << text;
        }
    }
    // A weight that could not be stored is refused with the text, before the store changes.
    TempDir dir;
    auto db = Database::open(dir.file("db.pelmo"));
    ASSERT_TRUE(db->execute("CREATE (:A)"));
    const std::string before = pelmora_sql::state_digest(*db);
    // The edge runs from an existing node to itself, so a missing end cannot be the cause and the
    // refusal must come from the weight.
    auto r = db->execute("CREATE (1)-[:R {weight: inf}]->(1)");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DbError::Kind::SqlSyntax);
    EXPECT_EQ(pelmora_sql::state_digest(*db), before);
}

// Cypher reads hold the engine state shared: one runs while another shared hold lasts,
// and a SQL write waits until every hold is gone.
TEST_F(CypherDb, ReadsRunBesideEachOtherWhileASqlWriteWaits) {
    people();
    // Each thread gets its own copy of the handle, and all of them work on the same database.
    Database reader = *db, writer = *db, second = *db;
    // The futures live outside the callback because one from std::async waits in its destructor.
    // Destroyed inside it, the write would wait for the shared hold while the hold waited for the
    // write.
    std::future<DbResult<std::vector<Row>>> first_read, read_beside_write;
    std::future<DbResult<uint64_t>> write;
    db->with_shared_state([&](const EngineState&) {
        first_read = std::async(std::launch::async, [&] { return reader.query("MATCH (n) RETURN count(*)"); });
        // Thirty seconds is only an upper limit for a slow machine, as the read normally finishes
        // at once. On failure this leaves the callback, which releases the hold and lets the
        // waiting threads finish.
        ASSERT_EQ(first_read.wait_for(30s), std::future_status::ready) << "a Cypher read waited for another reader";
        write = std::async(std::launch::async, [&] { return writer.execute("CREATE TABLE t (a INTEGER)"); });
        // A timeout is the expected result here: the write must still be waiting while the hold
        // lasts.
        EXPECT_EQ(write.wait_for(200ms), std::future_status::timeout) << "a SQL write ran beside a reader";
        read_beside_write = std::async(std::launch::async, [&] { return second.query("MATCH (n:Robot) RETURN n.id"); });
        ASSERT_EQ(read_beside_write.wait_for(30s), std::future_status::ready) << "a waiting writer held a reader back";
        // The write must still be waiting after the second read, which shows that this read really
        // ran ahead of it.
        EXPECT_EQ(write.wait_for(0s), std::future_status::timeout);
    });
    EXPECT_EQ(cells(first_read.get()), (Lines{"count(*)=Integer(3)"}));
    EXPECT_EQ(cells(read_beside_write.get()), (Lines{"n.id=Integer(3)"}));
    // A future gives its result only once, so it is kept for both the check and the message.
    auto w = write.get();
    EXPECT_TRUE(w) << w.error().message();
}

}  // namespace
}  // namespace pelmora
