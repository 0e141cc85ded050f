// JsonDocument: a small strict reader of one whole JSON text into a tree, for texts that
// are read by path or by member rather than as stored records (JSON paths into Text
// columns, graph property texts).
//
// Objects keep their members sorted by key bytes (a repeated key keeps its last value), so
// the compact text written back for an object or array is canonical whatever order the
// text used. Nesting stops at 127 levels; strings must be valid UTF-8.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelmora::json {

struct JsonNode;
using JsonArray = std::vector<JsonNode>;
using JsonObject = std::map<std::string, JsonNode>;

struct JsonNode {
    enum Index : size_t { Null, Bool, Int, Unsigned, Real, String, Array, Object };
    // null, bool, i64, u64 beyond i64, double, string, array, object
    std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, std::unique_ptr<JsonArray>,
                 std::unique_ptr<JsonObject>>
        v;
};

// False for anything but exactly one well-formed value with optional white space around it.
[[nodiscard]] bool parse_json_document(std::string_view text, JsonNode& out);
// Compact form: no white space, members in key order, reals in shortest round-trip digits.
void write_json_compact(const JsonNode& node, std::string& out);

}  // namespace pelmora::json
