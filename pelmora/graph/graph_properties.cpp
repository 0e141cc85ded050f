/*
 * Parses a properties text as JSON and turns its members into SQL values. The two single-key
 * readers go through lookup, property_columns walks the whole object, and all of them end in
 * convert, where the flavor settles how booleans and null come out. The text is parsed anew on
 * each call.
 */
#include "pelmora/graph/graph_properties.h"

#include "pelmora/json/json_document.h"

namespace pelmora {

namespace {

using json::JsonNode;

// Positions of JsonNode's alternatives.
enum Kind : size_t { Null, Bool, Int, Unsigned, Real, String };

enum class Flavor { CypherNode, CypherEdge, Columns };

// Dispatches on the variant's index, so the Kind values must keep the order of JsonNode's
// alternatives.
Value convert(const JsonNode& n, Flavor flavor) {
    switch (n.v.index()) {
        case Null:
            if (flavor == Flavor::Columns) return Value::null();
            // For the Cypher flavors null leaves the switch and is written as JSON text below,
            // together with arrays and objects.
            break;
        case Bool: {
            const bool b = std::get<Bool>(n.v);
            if (flavor == Flavor::CypherEdge) return Value::text(b ? "true" : "false");
            return Value::integer(b ? 1 : 0);
        }
        case Int: return Value::integer(std::get<Int>(n.v));
        // A double holds integers exactly up to 2^53, so larger ones may be rounded.
        case Unsigned: return Value::real(static_cast<double>(std::get<Unsigned>(n.v)));
        case Real: return Value::real(std::get<Real>(n.v));
        case String: return Value::text(std::get<String>(n.v));
        default: break;
    }
    std::string s;
    json::write_compact_json(n, s);
    return Value::text(std::move(s));
}

std::optional<Value> lookup(std::string_view properties, std::string_view key, Flavor flavor) {
    const auto doc = json::parse_json_document(properties);
    // members points into doc, which has to stay alive while it is used.
    const json::JsonObject* members = doc ? doc->object() : nullptr;
    if (!members) return std::nullopt;
    auto it = members->find(key);
    // A missing key gives no value, whereas a key holding null gives the Text "null".
    if (it == members->end()) return std::nullopt;
    return convert(it->second, flavor);
}

}  // namespace

std::optional<Value> node_property_value(std::string_view properties, std::string_view key) {
    return lookup(properties, key, Flavor::CypherNode);
}

std::optional<Value> edge_property_value(std::string_view properties, std::string_view key) {
    return lookup(properties, key, Flavor::CypherEdge);
}

std::vector<std::pair<std::string, Value>> property_columns(std::string_view properties) {
    std::vector<std::pair<std::string, Value>> out;
    const auto doc = json::parse_json_document(properties);
    const json::JsonObject* members = doc ? doc->object() : nullptr;
    if (!members) return out;
    for (const auto& [key, member] : *members) out.emplace_back(key, convert(member, Flavor::Columns));
    return out;
}

}  // namespace pelmora
