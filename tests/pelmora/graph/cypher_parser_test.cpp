// parse_cypher over a table of texts: each parse is rendered in one line, or the error.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pelmora/graph/cypher_query.h"

namespace pelmora {
namespace {

// A missing name is shown as "-", which keeps the rendered line in one fixed shape whether or not
// the name was written.
std::string opt(const std::optional<std::string>& s) { return s ? *s : "-"; }

const char* direction_name(TraverseDirection d) {
    switch (d) {
        case TraverseDirection::Outgoing: return "out";
        case TraverseDirection::Incoming: return "in";
        case TraverseDirection::Both: return "both";
    }
    // Reached only for a value outside the enumerators. It also gives the function a result on
    // every path.
    return "?";
}

// The rendering puts the parsed fields on one line, so a case can pin defaults that the query text
// does not show, such as the hop bounds 1..1 or the weight 1. An error is compared by its message.
std::string describe(const DbResult<CypherQuery>& q) {
    if (!q) return "error " + q.error().message();
    if (const auto* c = std::get_if<CypherCreate>(&*q)) {
        std::string out;
        // Nodes are written before edges whatever their order in the query. In the cases below a
        // CREATE yields either a node or an edge.
        for (const auto& n : c->nodes) out += fmt::format("NODE ({}:{} {})", opt(n.variable), n.label, n.properties);
        for (const auto& e : c->edges)
            out += fmt::format("EDGE ({})-[{} {} w={}]->({})", e.source, e.rel_type, e.properties, e.weight, e.target);
        return out;
    }
    const auto& m = std::get<CypherMatch>(*q);
    std::string out = fmt::format("MATCH ({}:{})", opt(m.source.variable), opt(m.source.label));
    if (m.relationship) {
        const auto& r = *m.relationship;
        // The target is read only when there is a relationship, which relies on the parser setting
        // both together. The star tells a variable-length pattern from a plain one, since the
        // bounds alone could not: "[*1]" and "[]" both mean 1..1.
        out += fmt::format(" [{}:{} {}..{}{} {}] ({}:{})", opt(r.variable), opt(r.rel_type), r.min_hops, r.max_hops,
                           r.variable_length ? "*" : "", direction_name(r.direction), opt(m.target->variable),
                           opt(m.target->label));
    }
    // Conditions form a flat list joined by AND, so each gets its own WHERE in the output. One
    // from a property map has no variable and begins with a bare dot, as in ".a".
    for (const auto& c : m.conditions)
        out += fmt::format(" WHERE {}.{} {} {}", c.variable, c.property, c.op, value_debug(c.value));
    out += " RETURN";
    for (const auto& i : m.return_items) out += fmt::format(" <{}{}>", i.expression, i.alias ? " AS " + *i.alias : "");
    // An absent limit prints nothing, so it cannot be mistaken for LIMIT 0.
    if (m.limit) out += fmt::format(" LIMIT {}", *m.limit);
    return out;
}

// The struct holds bare pointers and owns no text. A text built at run time must outlive the call
// to check, and a temporary written inside the argument list does, because it lasts until the end
// of the full expression.
struct Case {
    const char* text;
    const char* want;
};

// Each case is expected and not asserted, so one run reports every wrong case in a table, each
// with its query text.
void check(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(describe(parse_cypher(c.text)), c.want) << c.text;
}

// The parser settles what a CREATE means before any graph is involved. End points stay as written
// text, so "(a)-[:R]->(b)" parses here and fails only when it is executed. Defaults are filled in
// as well: Entity for a missing label, RELATED for a missing type and {} for a missing map.
TEST(CypherParser, Create) {
    // The arrow decides which end is the source: "(3)<-[:R]-(7)" becomes 7 to 3, and without an
    // arrow head the left node is the source. The weight is read from a numeric value whose key
    // contains "weight" in either case, so "heavyweight: 4" gives 4. The text '2' and the
    // oversized 1e99 leave it at 1, though both stay in the stored map. Number forms are strict:
    // 0x10, nan and the overflowing 1e999 are refused.
    check({
        {"  CREATE (x)  ", "NODE (x:Entity {})"},
        {"CREATE (:City)", "NODE (-:City {})"},
        // A map is stored as the JSON object it means, whichever way its keys are written.
        {"CREATE (b:Person {name: 'Bo'})", "NODE (b:Person {\"name\":\"Bo\"})"},
        {"CREATE (n:Person {\"name\": \"Al\", `age`: 31})", "NODE (n:Person {\"name\":\"Al\",\"age\":31})"},
        {"CREATE (n:P {a: {b: 1}, c: [1, -2.5, 'x'], d: true, e: false, f: null});",
         "NODE (n:P {\"a\":{\"b\":1},\"c\":[1,-2.5,\"x\"],\"d\":true,\"e\":false,\"f\":null})"},
        {"CREATE (n {s: 'it\\'s \"q\"\\n'})", "NODE (n:Entity {\"s\":\"it's \\\"q\\\"\\n\"})"},
        {"create(:Person {})", "NODE (-:Person {})"},
        {"CREATE (n:\u0149)", "NODE (n:\u0149 {})"},
        {"CREATE (3)-[:KNOWS]->(7)", "EDGE (3)-[KNOWS {} w=1]->(7)"},
        {"CREATE (3)-[]->(7)", "EDGE (3)-[RELATED {} w=1]->(7)"},
        {"CREATE (3)-->(7)", "EDGE (3)-[RELATED {} w=1]->(7)"},
        {"CREATE (3) -[r:R]- (7)", "EDGE (3)-[R {} w=1]->(7)"},
        {"CREATE (3)<-[:R]-(7)", "EDGE (7)-[R {} w=1]->(3)"},
        {"CREATE (a)-[:R]->(b)", "EDGE (a)-[R {} w=1]->(b)"},
        {"CREATE (1)-[:R {weight: '2'}]->(2)", "EDGE (1)-[R {\"weight\":\"2\"} w=1]->(2)"},
        {"CREATE (1)-[:R {weight: 2.5, k: 1}]->(2)", "EDGE (1)-[R {\"weight\":2.5,\"k\":1} w=2.5]->(2)"},
        {"CREATE (1)-[:R {WEIGHT:3}]->(2)", "EDGE (1)-[R {\"WEIGHT\":3} w=3]->(2)"},
        {"CREATE (1)-[:R {heavyweight: 4}]->(2)", "EDGE (1)-[R {\"heavyweight\":4} w=4]->(2)"},
        {"CREATE (1)-[:R {weight:\u3000 5}]->(2)", "EDGE (1)-[R {\"weight\":5} w=5]->(2)"},
        {"CREATE (1)-[:R {weight: 1e99}]->(2)", "EDGE (1)-[R {\"weight\":1e+99} w=1]->(2)"},
        // What the subset does not have is refused, never dropped.
        {"CREATE n", "error SQL syntax error: Malformed CREATE node pattern"},
        {"CREATE (n:)", "error SQL syntax error: Expected a label in Cypher query, found ')'"},
        {"CREATE (a:B:C)", "error SQL syntax error: Cypher nodes with more than one label are not supported"},
        {"CREATE (a), (b)", "error SQL syntax error: Cypher CREATE of more than one pattern is not supported"},
        {"CREATE (a) RETURN a", "error SQL syntax error: Expected the end of the CREATE statement in Cypher query, found 'RETURN a'"},
        {"CREATE (n {\"a\": 1)", "error SQL syntax error: Expected '}' closing the property map in Cypher query, found ')'"},
        {"CREATE (n {a: 1, a: 2})", "error SQL syntax error: Cypher map names property 'a' twice"},
        {"CREATE (n {a: nan})",
         "error SQL syntax error: Cypher property values must be numbers, quoted texts, true, false, null, lists or maps, found 'nan})'"},
        {"CREATE (n {a: 1e999})", "error SQL syntax error: Cypher property values must be finite numbers"},
        {"CREATE (1)-[:R {weight: 0x10}]->(2)", "error SQL syntax error: Invalid number in Cypher query: '0x10'"},
        {"CREATE (3)->(7)", "error SQL syntax error: Expected '[' or '-' in the relationship in Cypher query, found '>(7)'"},
        {"CREATE (3)-[::R]-(7)", "error SQL syntax error: Expected a relationship type in Cypher query, found ':R]-(7)'"},
        {"CREATE (3)<-[:R]->(7)", "error SQL syntax error: Cypher relationships with arrows at both ends are not supported"},
        {"CREATE (1:P)-[:R]->(2)", "error SQL syntax error: Expected ')' after the node id of a CREATE edge in Cypher query, found ':P)-[:R]->(2)'"},
        {"CREATE (n {s: 'a\\qb'})", "error SQL syntax error: Escape '\\q' in a Cypher text is not supported"},
        {"CREATE (n {s: 'open})", "error SQL syntax error: Unclosed quoted text in Cypher query: ''open})'"},
    });
}

// Hop bounds are complete after parsing: a missing lower bound becomes 1 and a missing upper one
// 16, so "*2.." gives 2..16 and "*..3" gives 1..3. A single number sets both. Going over 16 is
// refused with the range quoted as written, so "*2..40" is named whole and not just by its 40.
TEST(CypherParser, MatchPatternsAndHops) {
    // Conditions from property maps come in the order source, relationship, target, each tied to
    // its own place, so a node without a variable can have them too. A map on a variable-length
    // relationship is refused, since there a single edge no longer stands for the match. The dash
    // and the head of an arrow must touch, which is why "- >" fails. A second relationship or
    // pattern is an error and not cut off, so a query cannot return rows for only its first part.
    check({
        {"match (a) return a.id", "MATCH (a:-) RETURN <a.id>"},
        {"MATCH (a)<-[r:KNOWS]-(b:Person) WHERE a.age >= 30 AND b.name = 'Bo' RETURN a.name AS who, b.id LIMIT 5",
         "MATCH (a:-) [r:KNOWS 1..1 in] (b:Person) WHERE a.age >= Integer(30) WHERE b.name = Text(\"Bo\") RETURN "
         "<a.name AS who> <b.id> LIMIT 5"},
        {"MATCH (a)-[*2..4]->(b) RETURN b.id", "MATCH (a:-) [-:- 2..4* out] (b:-) RETURN <b.id>"},
        {"MATCH (a)-[*3]->(b) RETURN b.id", "MATCH (a:-) [-:- 3..3* out] (b:-) RETURN <b.id>"},
        {"MATCH (a)-[*]->(b) RETURN b.id", "MATCH (a:-) [-:- 1..16* out] (b:-) RETURN <b.id>"},
        {"MATCH (a)-[*2..]->(b) RETURN b.id", "MATCH (a:-) [-:- 2..16* out] (b:-) RETURN <b.id>"},
        {"MATCH (a)-[r:T*..3]->(b) RETURN b.id", "MATCH (a:-) [r:T 1..3* out] (b:-) RETURN <b.id>"},
        {"MATCH (a)-[*16]->(b) RETURN b.id", "MATCH (a:-) [-:- 16..16* out] (b:-) RETURN <b.id>"},
        {"MATCH (a)-[:R]-(b) RETURN a.id", "MATCH (a:-) [-:R 1..1 both] (b:-) RETURN <a.id>"},
        {"MATCH (a)-->(b:End) RETURN a.id", "MATCH (a:-) [-:- 1..1 out] (b:End) RETURN <a.id>"},
        {"MATCH (a)<--(b) RETURN a.id", "MATCH (a:-) [-:- 1..1 in] (b:-) RETURN <a.id>"},
        {"MATCH (a)--(b) RETURN a.id", "MATCH (a:-) [-:- 1..1 both] (b:-) RETURN <a.id>"},
        // A property map is equality conditions on its own place.
        {"MATCH (p:Person {a: 1, b: 'x'})-[r {w: -2.5}]->({c: 3}) RETURN p.a",
         "MATCH (p:Person) [r:- 1..1 out] (-:-) WHERE .a = Integer(1) WHERE .b = Text(\"x\") WHERE .w = Real(-2.5) "
         "WHERE .c = Integer(3) RETURN <p.a>"},
        {"MATCH (a)-[*17]->(b) RETURN b.id",
         "error SQL syntax error: Variable-length pattern allows at most 16 hops, got '17'"},
        {"MATCH (a)-[*2..40]->(b) RETURN b.id",
         "error SQL syntax error: Variable-length pattern allows at most 16 hops, got '2..40'"},
        {"MATCH (a)-[r*1..x]->(b) RETURN b.id", "error SQL syntax error: Cypher hop bound must be a count: 'x'"},
        {"MATCH (a)-[r*1.5]->(b) RETURN b.id", "error SQL syntax error: Cypher hop bound must be a count: '1.5'"},
        {"MATCH (a)-[r*1..2 {w: 1}]->(b) RETURN b.id",
         "error SQL syntax error: Property maps on variable-length Cypher relationships are not supported"},
        {"MATCH (a)-[r->(b) RETURN a.id",
         "error SQL syntax error: Expected ']' closing the relationship pattern in Cypher query, found '->(b) RETURN a.id'"},
        {"MATCH (a)-[r]->(b)-[s]->(c) RETURN a.id",
         "error SQL syntax error: Cypher patterns of more than one relationship are not supported"},
        {"MATCH (a)-->(x)-->(b:End) RETURN a.id",
         "error SQL syntax error: Cypher patterns of more than one relationship are not supported"},
        {"MATCH (a)-[r]->(b), (c) RETURN a.id",
         "error SQL syntax error: Cypher MATCH of more than one pattern is not supported"},
        {"MATCH (a)<-[r]->(b) RETURN a.id",
         "error SQL syntax error: Cypher relationships with arrows at both ends are not supported"},
        {"MATCH (a)- >(b) RETURN a.id",
         "error SQL syntax error: Expected '-' in the relationship pattern in Cypher query, found '>(b) RETURN a.id'"},
        {"MATCH (p:Person {a: b.c}) RETURN p.a",
         "error SQL syntax error: Cypher MATCH property values must be numbers or quoted texts, found 'b.c}) RETURN p.a'"},
        {"MATCH (a:A:B) RETURN a.id", "error SQL syntax error: Cypher nodes with more than one label are not supported"},
        {"MATCH n RETURN n.id", "error SQL syntax error: Expected '(' opening a node pattern in Cypher query, found 'n RETURN n.id'"},
        {"MATCH (n RETURN n.id",
         "error SQL syntax error: Expected ')' closing the node pattern in Cypher query, found 'RETURN n.id'"},
        {"MATCH (a)-[:R]-> RETURN a.id",
         "error SQL syntax error: Expected '(' opening a node pattern in Cypher query, found 'RETURN a.id'"},
        {"MATCHES (n) RETURN n.id",
         "error SQL syntax error: Unsupported Cypher query: Expected MATCH or CREATE, got 'MATCHES (n) RETURN n.id'"},
    });
}

// Clauses have a fixed order, WHERE before RETURN and LIMIT after it, and each needs content. A
// clause out of place gets its own message, different from that of a keyword outside the subset
// such as SKIP or UNION.
TEST(CypherParser, ClausesWhereReturnAndLimit) {
    // Different spellings end in one form: "<>" becomes !=, ".5" becomes Real(0.5), 1e3 becomes
    // Real(1000.0) and "+7" becomes 7. COUNT( * ) loses its spaces but keeps its case. Nested
    // parentheses dissolve into the AND list. A condition must have variable.property on the left
    // and a number or quoted text on the right, so "1 = n.x" and "n.x = true" are both refused.
    // After a dangling AND the quoted condition is empty. A negative LIMIT has its own message,
    // while "ten" and 1.5 are reported as not being a count.
    check({
        {"MATCH (n) WHERE n.x = 1 and n.y = 2 RETURN n.x",
         "MATCH (n:-) WHERE n.x = Integer(1) WHERE n.y = Integer(2) RETURN <n.x>"},
        {"MATCH (n) WHERE n.x != -3 AnD n.y < 2.5 AND n.z > 'a' AND n.w <= \"q\" AND n.v <> 1e3 RETURN n.x",
         "MATCH (n:-) WHERE n.x != Integer(-3) WHERE n.y < Real(2.5) WHERE n.z > Text(\"a\") WHERE n.w <= Text(\"q\") "
         "WHERE n.v != Real(1000.0) RETURN <n.x>"},
        // Parentheses around conditions joined by AND are the same list.
        {"MATCH (n) WHERE (n.x = 1) AND ((n.y = '' AND n.z >= .5)) RETURN n.x",
         "MATCH (n:-) WHERE n.x = Integer(1) WHERE n.y = Text(\"\") WHERE n.z >= Real(0.5) RETURN <n.x>"},
        {"MATCH (n) WHERE n.a = 'x<=y' AND n.b = 'BAND' RETURN n.x",
         "MATCH (n:-) WHERE n.a = Text(\"x<=y\") WHERE n.b = Text(\"BAND\") RETURN <n.x>"},
        {"MATCH (n)\nWHERE n.a = 1\n\tRETURN n.a\nLIMIT 3", "MATCH (n:-) WHERE n.a = Integer(1) RETURN <n.a> LIMIT 3"},
        {"MATCH (n) RETURN n.name as who, count(*) AS c, `n`.`odd name`",
         "MATCH (n:-) RETURN <n.name AS who> <count(*) AS c> <n.odd name>"},
        {"MATCH (n) RETURN COUNT( * )", "MATCH (n:-) RETURN <COUNT(*)>"},
        {"MATCH (n) RETURN n.name AS who LIMIT 5 ; ;", "MATCH (n:-) RETURN <n.name AS who> LIMIT 5"},
        {"MATCH (n) return n.x limit +7", "MATCH (n:-) RETURN <n.x> LIMIT 7"},
        {"MATCH (n) WHERE n = 1 RETURN n.x",
         "error SQL syntax error: Cypher WHERE condition must compare variable.property with a value: 'n = 1'"},
        {"MATCH (n) WHERE n.x = abc RETURN n.x",
         "error SQL syntax error: Cypher WHERE condition must compare variable.property with a value: 'n.x = abc'"},
        {"MATCH (a)-->(b) WHERE a.x = b.x RETURN a.x",
         "error SQL syntax error: Cypher WHERE condition must compare variable.property with a value: 'a.x = b.x'"},
        {"MATCH (n) WHERE 1 = n.x RETURN n.x",
         "error SQL syntax error: Cypher WHERE condition must compare variable.property with a value: '1 = n.x'"},
        {"MATCH (n) WHERE n.x = true RETURN n.x",
         "error SQL syntax error: Cypher WHERE condition must compare variable.property with a value: 'n.x = true'"},
        {"MATCH (n) WHERE n.x = 1 AND RETURN n.x",
         "error SQL syntax error: Cypher WHERE condition must compare variable.property with a value: ''"},
        {"MATCH (n) WHERE n.x = 1 or n.y = 2 RETURN n.x",
         "error SQL syntax error: OR is not supported in a Cypher WHERE clause: 'n.x = 1 or n.y = 2'"},
        {"MATCH (n) WHERE NOT n.x = 1 RETURN n.x", "error SQL syntax error: NOT is not supported in a Cypher WHERE clause"},
        {"MATCH (n) WHERE n.x IS NULL RETURN n.x", "error SQL syntax error: Cypher IS is not supported"},
        {"MATCH (n) WHERE n.x IN [1] RETURN n.x", "error SQL syntax error: Cypher IN is not supported"},
        {"MATCH (n) WHERE (n.x = 1 RETURN n.x",
         "error SQL syntax error: Expected ')' closing the condition in Cypher query, found 'RETURN n.x'"},
        {"MATCH (n) RETURN n.x WHERE n.x = 1", "error SQL syntax error: Cypher WHERE clause must come before RETURN"},
        {"MATCH (n) LIMIT 2 RETURN n.x", "error SQL syntax error: Cypher LIMIT clause must come after RETURN"},
        {"MATCH (n) WHERE RETURN n.x", "error SQL syntax error: Cypher clause is empty"},
        {"MATCH (n) RETURN LIMIT 2", "error SQL syntax error: Cypher clause is empty"},
        {"MATCH (n) RETURN n.x LIMIT ten", "error SQL syntax error: Cypher LIMIT must be a count: 'ten'"},
        {"MATCH (n) RETURN n.x LIMIT 1.5", "error SQL syntax error: Cypher LIMIT must be a count: '1.5'"},
        {"MATCH (n) RETURN n.x LIMIT -1", "error SQL syntax error: Cypher LIMIT must not be negative: '-1'"},
        {"MATCH (n) RETURN n.x LIMIT 1 2", "error SQL syntax error: Expected the end of the MATCH query in Cypher query, found '2'"},
        {"MATCH (n) RETURN DISTINCT n.x", "error SQL syntax error: Cypher RETURN DISTINCT is not supported"},
        {"MATCH (n) RETURN *", "error SQL syntax error: Cypher RETURN * is not supported"},
        {"MATCH (n) RETURN n.x ORDER BY n.x DESC", "error SQL syntax error: Cypher ORDER BY is not supported"},
        {"MATCH (n) RETURN n.x SKIP 1", "error SQL syntax error: Cypher SKIP is not supported"},
        {"MATCH (n) RETURN n", "error SQL syntax error: Cypher RETURN items must be variable.property or count(*): 'n'"},
        {"MATCH (n) RETURN n.name.first",
         "error SQL syntax error: Cypher RETURN items must be variable.property or count(*): 'n.name.first'"},
        {"MATCH (n) RETURN n.x,, n.y", "error SQL syntax error: Cypher RETURN items must be variable.property or count(*): ''"},
        {"MATCH (n) RETURN size(n.x)",
         "error SQL syntax error: Cypher RETURN items must be variable.property or count(*): 'size(n.x)'"},
        {"MATCH (n) RETURN n.x UNION MATCH (m) RETURN m.x", "error SQL syntax error: Cypher UNION is not supported"},
        {"MATCH (n) WITH n RETURN n.x", "error SQL syntax error: Cypher WITH is not supported"},
        {"MATCH (n) RETURN n.x AS", "error SQL syntax error: Cypher query ends where a name after AS was expected"},
    });
}

// These cases check the text around and beneath the grammar: the first keyword, characters outside
// ASCII, broken encoding and nesting depth. The message for an unknown keyword quotes the text
// without its outer spaces.
TEST(CypherParser, DispatchAndText) {
    // Names may use letters outside ASCII and come back unchanged, not folded to a similar letter.
    // Wide Unicode spaces separate words like ordinary ones. A byte 0xff, or 0xc3 followed by ')'
    // in place of a continuation byte, is not valid UTF-8 and is refused before the grammar
    // applies, even where RETURN n would be an error too. The last text opens 200 parentheses,
    // well past the limit of 64, so the parser must stop by depth before it notices that they are
    // not closed.
    check({
        {"DELETE (n)", "error SQL syntax error: Unsupported Cypher query: Expected MATCH or CREATE, got 'DELETE (n)'"},
        {" cypher MATCH (n) RETURN n.x ",
         "error SQL syntax error: Unsupported Cypher query: Expected MATCH or CREATE, got 'cypher MATCH (n) RETURN n.x'"},
        {"", "error SQL syntax error: Unsupported Cypher query: Expected MATCH or CREATE, got ''"},
        {"match (\u0131) where \u0131.x = '\u017f' return \u0131.x AS \u0149",
         "MATCH (\u0131:-) WHERE \u0131.x = Text(\"\u017f\") RETURN <\u0131.x AS \u0149>"},
        {"\u2003MATCH (n) RETURN n.x\u3000", "MATCH (n:-) RETURN <n.x>"},
        {"MATCH (n)\u3000RETURN n.x", "MATCH (n:-) RETURN <n.x>"},
        {"MATCH (n) RETURN $x", "error SQL syntax error: Character '$' is not supported in a Cypher query"},
        {"MATCH (n) // note\nRETURN n.x", "error SQL syntax error: Character '/' is not supported in a Cypher query"},
        {"MATCH (\xff) RETURN n", "error SQL syntax error: Cypher text is not valid UTF-8"},
        {"CREATE (n:\xc3)", "error SQL syntax error: Cypher text is not valid UTF-8"},
        {std::string(200, '(').insert(0, "MATCH (n) WHERE ").append("n.x = 1").c_str(),
         "error SQL syntax error: Cypher nesting deeper than 64 is not supported"},
    });
}

}  // namespace
}  // namespace pelmora
