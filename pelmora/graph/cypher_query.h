// The Cypher subset beside SQL: one MATCH pattern of at most one relationship, WHERE
// comparisons joined by AND, RETURN items and LIMIT; or a CREATE of one node or one edge.
//
// parse_cypher reads the whole text as tokens or refuses it: a form outside the subset
// (DISTINCT, ORDER BY, NOT, OR, a second pattern or relationship, ...) is refused by name,
// never skipped. Property maps in a MATCH become equality conditions; a CREATE map is
// stored as the JSON object it means. Every refusal is SqlSyntax.
// A CypherQuery owns all its texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/sql/statement.h"
#include "pelmora/sql/value.h"

namespace pelmora {

// Longest variable-length relationship a pattern may ask for.
inline constexpr uint64_t kMaxCypherHops = 16;

struct CypherNodePattern {
    std::optional<std::string> variable;
    std::optional<std::string> label;
};

struct CypherRelPattern {
    std::optional<std::string> variable;
    std::optional<std::string> rel_type;
    uint64_t min_hops = 1;
    uint64_t max_hops = 1;
    TraverseDirection direction = TraverseDirection::Both;
    bool variable_length = false;  // written with '*'
};

// Where a condition stands: Named for a WHERE comparison, whose variable says; a pattern's
// property map names its place directly, so its node needs no variable.
enum class CypherPlace : uint8_t { Named, Source, Relationship, Target };

struct CypherCondition {
    std::string variable;
    std::string property;
    std::string op;  // "!=", "<=", ">=", "=", "<", ">"
    Value value;     // Integer, Real or Text
    CypherPlace place = CypherPlace::Named;
};

struct CypherReturnItem {
    std::string expression;
    std::optional<std::string> alias;
};

struct CypherMatch {
    std::optional<uint64_t> limit;
    std::vector<CypherCondition> conditions;
    std::vector<CypherReturnItem> return_items;
    CypherNodePattern source;
    std::optional<CypherRelPattern> relationship;
    std::optional<CypherNodePattern> target;  // present exactly with relationship
};

struct CypherCreateNode {
    std::string label;
    std::string properties;  // compact JSON object
    std::optional<std::string> variable;
};

struct CypherCreateEdge {
    std::string source;  // texts naming the end nodes by id
    std::string target;
    std::string rel_type;
    std::string properties;  // compact JSON object
    float weight = 1.0f;
};

// One node and no edge, or one edge and no node.
struct CypherCreate {
    std::vector<CypherCreateNode> nodes;
    std::vector<CypherCreateEdge> edges;
};

using CypherQuery = std::variant<CypherMatch, CypherCreate>;

[[nodiscard]] DbResult<CypherQuery> parse_cypher(std::string_view text);
// Count syntax: an optional '+', then ASCII digits, within u64 (LIMIT, hop bounds, node
// ids of a CREATE edge, counts in GRAPH ALGORITHM options).
[[nodiscard]] std::optional<uint64_t> parse_count(std::string_view text);
}  // namespace pelmora
