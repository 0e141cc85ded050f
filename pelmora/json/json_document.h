// JSON documents as trees: the strict reader of JSON input files and of JSON held in Text
// values, and the compact writer of their parts.
//
// Objects keep their members sorted by key bytes (a repeated key keeps its last value), so
// the compact text written back is canonical whatever order the input used. Integers stay
// exact as i64, or u64 above the i64 range; other numbers are doubles. Strings must be
// UTF-8 after unescaping. Containers nest at most 127 levels. Error texts end with
// " at line {} column {}".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pelmora/json/json_reader.h"
#include "pelmora/sql/value.h"

namespace pelmora::json {

struct JsonNode;
using JsonArray = std::vector<JsonNode>;
using JsonObject = std::map<std::string, JsonNode, std::less<>>;

struct JsonNode {
    // null, bool, i64, u64 beyond i64, double, string, array, object
    std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, std::unique_ptr<JsonArray>,
                 std::unique_ptr<JsonObject>>
        v;
    // For a double: it was written as an integer too large for u64.
    bool integer_literal = false;

    [[nodiscard]] const JsonArray* array() const {
        auto* p = std::get_if<std::unique_ptr<JsonArray>>(&v);
        return p ? p->get() : nullptr;
    }
    [[nodiscard]] const JsonObject* object() const {
        auto* p = std::get_if<std::unique_ptr<JsonObject>>(&v);
        return p ? p->get() : nullptr;
    }
    [[nodiscard]] bool is_number() const { return v.index() >= 2 && v.index() <= 4; }
};

inline constexpr int kMaxJsonDocumentDepth = 127;

// One JSON value with nothing but white space around it.
[[nodiscard]] JsonResult<JsonNode> parse_json_document(std::string_view text);

// Compact form: no white space, members in key order, doubles in the writer's shortest form.
void write_compact_json(const JsonNode& node, std::string& out);

// The SQL value of a scalar: Null, booleans as Integer 1 and 0, integers as Integer (above
// the i64 range as the nearest Real), other numbers as Real, strings as Text. None for
// arrays and objects.
[[nodiscard]] std::optional<Value> json_scalar_value(const JsonNode& node);

}  // namespace pelmora::json
