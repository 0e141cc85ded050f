#include "pelmora/graph/graph_properties.h"

#include "pelmora/json/json_document.h"

namespace pelmora {

namespace {

using json::JsonNode;

enum class Flavor { CypherNode, CypherEdge, Columns };

Value convert(const JsonNode& n, Flavor flavor) {
    switch (n.v.index()) {
        case JsonNode::Null:
            if (flavor == Flavor::Columns) return Value::null();
            break;
        case JsonNode::Bool: {
            const bool b = std::get<JsonNode::Bool>(n.v);
            if (flavor == Flavor::CypherEdge) return Value::text(b ? "true" : "false");
            return Value::integer(b ? 1 : 0);
        }
        case JsonNode::Int: return Value::integer(std::get<JsonNode::Int>(n.v));
        case JsonNode::Unsigned: return Value::real(static_cast<double>(std::get<JsonNode::Unsigned>(n.v)));
        case JsonNode::Real: return Value::real(std::get<JsonNode::Real>(n.v));
        case JsonNode::String: return Value::text(std::get<JsonNode::String>(n.v));
        default: break;
    }
    std::string s;
    json::write_json_compact(n, s);
    return Value::text(std::move(s));
}

std::optional<Value> lookup(std::string_view properties, std::string_view key, Flavor flavor) {
    JsonNode doc;
    if (!json::parse_json_document(properties, doc) || doc.v.index() != JsonNode::Object) return std::nullopt;
    const auto& members = *std::get<JsonNode::Object>(doc.v);
    auto it = members.find(std::string(key));
    if (it == members.end()) return std::nullopt;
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
    JsonNode doc;
    if (!json::parse_json_document(properties, doc) || doc.v.index() != JsonNode::Object) return out;
    for (const auto& [key, member] : *std::get<JsonNode::Object>(doc.v)) out.emplace_back(key, convert(member, Flavor::Columns));
    return out;
}

}  // namespace pelmora
