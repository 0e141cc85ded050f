// Values out of the JSON properties text of a graph node or edge.
//
// Numbers that are integers within i64 become Integer, other numbers Real, strings Text,
// arrays and objects the Text of their compact JSON. The readers differ in booleans and
// null, as each caller's rows always have: see each function.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelmora/sql/value.h"

namespace pelmora {

// Cypher's lookup on a node: true/false are Integer 1/0, null the Text "null". None when
// the text is not a JSON object or lacks the key.
[[nodiscard]] std::optional<Value> node_property_value(std::string_view properties, std::string_view key);
// The same on an edge, except that true/false are the Text "true"/"false".
[[nodiscard]] std::optional<Value> edge_property_value(std::string_view properties, std::string_view key);
// Every member in ascending key order, for the GRAPH statements' rows: true/false are
// Integer 1/0, null is Null. Empty when the text is not a JSON object.
[[nodiscard]] std::vector<std::pair<std::string, Value>> property_columns(std::string_view properties);

}  // namespace pelmora
