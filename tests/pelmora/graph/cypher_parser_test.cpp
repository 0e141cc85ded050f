// parse_cypher over a table of texts: each parse is rendered in one line, or the error.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pelmora/graph/cypher_query.h"

namespace pelmora {
namespace {

std::string opt(const std::optional<std::string>& s) { return s ? *s : "-"; }

const char* direction_name(TraverseDirection d) {
    switch (d) {
        case TraverseDirection::Outgoing: return "out";
        case TraverseDirection::Incoming: return "in";
        case TraverseDirection::Both: return "both";
    }
    return "?";
}

std::string describe(const DbResult<CypherQuery>& q) {
    if (!q) return "error " + q.error().message();
    if (const auto* c = std::get_if<CypherCreate>(&*q)) {
        std::string out;
        for (const auto& n : c->nodes) out += fmt::format("NODE ({}:{} {})", opt(n.variable), n.label, n.properties);
        for (const auto& e : c->edges)
            out += fmt::format("EDGE ({})-[{} {} w={}]->({})", e.source, e.rel_type, e.properties, e.weight, e.target);
        return out;
    }
    const auto& m = std::get<CypherMatch>(*q);
    std::string out = fmt::format("MATCH ({}:{})", opt(m.source.variable), opt(m.source.label));
    if (m.relationship) {
        const auto& r = *m.relationship;
        out += fmt::format(" [{}:{} {}..{}{} {}] ({}:{})", opt(r.variable), opt(r.rel_type), r.min_hops, r.max_hops,
                           r.variable_length ? "*" : "", direction_name(r.direction), opt(m.target->variable),
                           opt(m.target->label));
    }
    for (const auto& c : m.conditions)
        out += fmt::format(" WHERE {}.{} {} {}", c.variable, c.property, c.op, value_debug(c.value));
    out += " RETURN";
    for (const auto& i : m.return_items) out += fmt::format(" <{}{}>", i.expression, i.alias ? " AS " + *i.alias : "");
    if (m.limit) out += fmt::format(" LIMIT {}", *m.limit);
    return out;
}

struct Case {
    const char* text;
    const char* want;
};

void check(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(describe(parse_cypher(c.text)), c.want) << c.text;
}

TEST(CypherParser, Create) {
    check({
        {"  CREATE (x)  ", "NODE (x:Entity {})"},
        {"create(n:)", "NODE (n: {})"},
        {"CREATE (:City)", "NODE (-:City {})"},
        {"CREATE (n:Person {\"name\": \"Al\"})", "NODE (n:Person {\"name\": \"Al\"})"},
        {"CREATE (n {\"a\": 1)", "NODE (n:Entity {\"a\": 1})"},
        {"CREATE (n:P {\"a\": {\"b\": 1}, \"c\": 2});", "NODE (n:P {\"a\": {\"b\": 1}, \"c\": 2})"},
        {"CREATE (a:B:C)", "NODE (a:B {})"},
        {"CREATE (3)-[:KNOWS]->(7)", "EDGE (3)-[KNOWS {} w=1]->(7)"},
        {"CREATE (3)-[]->(7)", "EDGE (3)-[RELATED {} w=1]->(7)"},
        {"CREATE (3)->(7)", "EDGE (3)-[REL {} w=1]->(b)"},
        {"CREATE (3) -[::R]- (7)", "EDGE (3)-[R {} w=1]->(7)"},
        {"CREATE (1)-[:R {\"weight\": \"2\"}]->(2)", "EDGE (1)-[R {\"weight\": \"2\"} w=1]->(2)"},
        {"CREATE (1)-[:R {\"weight\": 2.5, \"k\": 1}]->(2)", "EDGE (1)-[R {\"weight\": 2.5, \"k\": 1} w=2.5]->(2)"},
        {"CREATE (1)-[:R {\"WEIGHT\":3}]->(2)", "EDGE (1)-[R {\"WEIGHT\":3} w=3]->(2)"},
        {"CREATE (1)-[:R {\"heavyweight\": 4}]->(2)", "EDGE (1)-[R {\"heavyweight\": 4} w=4]->(2)"},
        {"CREATE (1)-[:R {weight:\u3000 5}]->(2)", "EDGE (1)-[R {weight:\u3000 5} w=5]->(2)"},
        {"CREATE (1)-[:R {\"weight\": 1e99}]->(2)", "EDGE (1)-[R {\"weight\": 1e99} w=1]->(2)"},
        {"CREATE (1)-[:R {\"weight\": 0x10}]->(2)", "EDGE (1)-[R {\"weight\": 0x10} w=1]->(2)"},
        {"CREATE n", "error SQL syntax error: Malformed CREATE node pattern"},
        // Forms the subset has no edge for would otherwise make a node and drop the rest.
        {"CREATE (3)<-[:R]-(7)", "error SQL syntax error: Malformed CREATE node pattern"},
        {"CREATE (a), (b)", "error SQL syntax error: Malformed CREATE node pattern"},
        {"CREATE (n:\u0149)", "NODE (n:\u0149 {})"},
    });
}

TEST(CypherParser, MatchPatternsAndHops) {
    check({
        {"match (a) return a", "MATCH (a:-) RETURN <a>"},
        {"MATCH (n) RETURN n", "MATCH (n:-) RETURN <n>"},
        {"MATCH (a)<-[r:KNOWS]-(b:Person) WHERE a.age >= 30 AND b.name = 'Bo' RETURN a.name AS who, b LIMIT 5",
         "MATCH (a:-) [r:KNOWS 1..1 in] (b:Person) WHERE a.age >= Integer(30) WHERE b.name = Text(\"Bo\") RETURN "
         "<a.name AS who> <b> LIMIT 5"},
        {"MATCH (a)-[*2..4]->(b) RETURN b", "MATCH (a:-) [-:- 2..4* out] (b:-) RETURN <b>"},
        {"MATCH (a)-[*3]->(b) RETURN b", "MATCH (a:-) [-:- 3..3* out] (b:-) RETURN <b>"},
        {"MATCH (a)-[*]->(b) RETURN b", "MATCH (a:-) [-:- 1..16* out] (b:-) RETURN <b>"},
        {"MATCH (a)-[*2..]->(b) RETURN b", "MATCH (a:-) [-:- 2..16* out] (b:-) RETURN <b>"},
        {"MATCH (a)-[r:T*..3]->(b) RETURN b", "MATCH (a:-) [r:T 1..3* out] (b:-) RETURN <b>"},
        {"MATCH (a)-[*16]->(b) RETURN b", "MATCH (a:-) [-:- 16..16* out] (b:-) RETURN <b>"},
        {"MATCH (a)-[*17]->(b) RETURN b", "error SQL syntax error: Variable-length pattern allows at most 16 hops, got '17'"},
        {"MATCH (a)-[*2..40]->(b) RETURN b",
         "error SQL syntax error: Variable-length pattern allows at most 16 hops, got '2..40'"},
        {"MATCH (a)-[:R]-(b) RETURN a", "MATCH (a:-) [-:R 1..1 both] (b:-) RETURN <a>"},
        {"MATCH (a)-->(x)-->(b:End) RETURN a", "MATCH (a:-) [-:- 1..1 out] (b:End) RETURN <a>"},
        {"MATCH (p:Person {\"a\":1}) RETURN p", "MATCH (p:Person {\"a\") RETURN <p>"},
        {"MATCH n RETURN n", "error SQL syntax error: Invalid node pattern in: 'n'"},
        {"MATCH (n RETURN n", "error SQL syntax error: Unclosed node pattern in: '(n'"},
        {"MATCH (a)-[:R]-> RETURN a", "error SQL syntax error: Missing target node in graph pattern"},
        {"MATCH (a)-->(b RETURN a", "error SQL syntax error: Unclosed target node in graph pattern"},
        {"MATCHES (n) RETURN n", "MATCH (n:-) RETURN <n>"},
    });
}

TEST(CypherParser, ClausesWhereReturnAndLimit) {
    check({
        {"MATCH (n) WHERE n.x = 1 and n.y = 2 RETURN n",
         "MATCH (n:-) WHERE n.x = Integer(1) WHERE n.y = Integer(2) RETURN <n>"},
        {"MATCH (n) WHERE n.x != -3 AnD n.y < 2.5 AND n.z > 'a' AND n.w <= \"q\" RETURN n",
         "MATCH (n:-) WHERE n.x != Integer(-3) WHERE n.y < Real(2.5) WHERE n.z > Text(\"a\") WHERE n.w <= Text(\"q\") "
         "RETURN <n>"},
        {"MATCH (n) WHERE n.x = abc AND n.y = '' AND n.z = ' RETURN n",
         "MATCH (n:-) WHERE n.x = Text(\"abc\") WHERE n.y = Text(\"\") WHERE n.z = Text(\"'\") RETURN <n>"},
        // An operator inside a quoted value is part of the value.
        {"MATCH (n) WHERE n.a = 'x<=y' RETURN n", "MATCH (n:-) WHERE n.a = Text(\"x<=y\") RETURN <n>"},
        {"MATCH (n) WHERE n = 1 RETURN n",
         "error SQL syntax error: Cypher WHERE condition must compare variable.property with a value: 'n = 1'"},
        {"MATCH (n) WHERE n.x = 1 AND RETURN n",
         "error SQL syntax error: Cypher WHERE condition must compare variable.property with a value: ''"},
        {"MATCH (n) WHERE and n.x = 1 RETURN n",
         "error SQL syntax error: Cypher WHERE condition must compare variable.property with a value: ''"},
        {"MATCH (n) WHERE AND RETURN n",
         "error SQL syntax error: Cypher WHERE condition must compare variable.property with a value: ''"},
        {"MATCH (n) WHERE n.x = 'BAND' RETURN n", "MATCH (n:-) WHERE n.x = Text(\"BAND\") RETURN <n>"},
        {"MATCH (n) WHERE n.x = 1 AND  AND n.y = 2 RETURN n",
         "error SQL syntax error: Cypher WHERE condition must compare variable.property with a value: ''"},
        {"MATCH (n) WHERE n.x = 1 or n.y = 2 RETURN n",
         "error SQL syntax error: OR is not supported in a Cypher WHERE clause: 'n.x = 1 or n.y = 2'"},
        {"MATCH (n) RETURN n WHERE n.x = 1", "error SQL syntax error: Cypher WHERE clause must come before RETURN"},
        {"MATCH (n) LIMIT 2 RETURN n", "error SQL syntax error: Cypher LIMIT clause must come after RETURN"},
        {"MATCH (n) WHERE RETURN n", "error SQL syntax error: Cypher clause is empty"},
        {"MATCH (n) RETURN LIMIT 2", "error SQL syntax error: Cypher clause is empty"},
        {"MATCH (n) RETURN n LIMIT ten", "MATCH (n:-) RETURN <n>"},
        {"MATCH (n) return n limit +7", "MATCH (n:-) RETURN <n> LIMIT 7"},
        {"MATCH (n) RETURN n LIMIT -1", "error SQL syntax error: Cypher LIMIT must not be negative: '-1'"},
        {"MATCH (n) RETURN n.name as who, count(*) AS c,, n", "MATCH (n:-) RETURN <n.name AS who> <count(*) AS c> <> <n>"},
        {"MATCH (n) RETURN n.name AS who LIMIT 5 ; ;", "MATCH (n:-) RETURN <n.name AS who> LIMIT 5"},
        {"MATCH (n)\nRETURN n", "error SQL syntax error: openCypher MATCH query requires a RETURN clause"},
        {"MATCH (n)\tWHERE n.a = 1 RETURN n", "error SQL syntax error: Missing target node in graph pattern"},
    });
}

TEST(CypherParser, DispatchAndText) {
    check({
        {"DELETE (n)", "error SQL syntax error: Unsupported Cypher query: Expected MATCH or CREATE, got 'DELETE (n)'"},
        {" cypher MATCH (n) RETURN n ",
         "error SQL syntax error: Unsupported Cypher query: Expected MATCH or CREATE, got 'cypher MATCH (n) RETURN n'"},
        {"", "error SQL syntax error: Unsupported Cypher query: Expected MATCH or CREATE, got ''"},
        // Letters whose case mapping changes their length never shift a cut.
        {"match (\u0131) where \u0131.x = '\u017f' return \u0131.x AS \u0149",
         "MATCH (\u0131:-) WHERE \u0131.x = Text(\"\u017f\") RETURN <\u0131.x AS \u0149>"},
        {"\u2003MATCH (n) RETURN n\u3000", "MATCH (n:-) RETURN <n>"},
        {"MATCH (n)\u3000RETURN n", "error SQL syntax error: openCypher MATCH query requires a RETURN clause"},
        {"MATCH (\xff) RETURN n", "error SQL syntax error: Cypher text is not valid UTF-8"},
        {"CREATE (n:\xc3)", "error SQL syntax error: Cypher text is not valid UTF-8"},
    });
}

}  // namespace
}  // namespace pelmora
