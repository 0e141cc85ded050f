// json_path_value: paths into JSON held by Text columns. Objects keep their members sorted
// by key bytes, so the compact text written back for an object or array is canonical
// whatever order the stored text used.
#include <charconv>
#include <optional>

#include "pelmora/state/row.h"
#include "pelmora/json/json_document.h"

namespace pelmora {
namespace {

using json::JsonNode;

Value json_to_value(const JsonNode& n) {
    if (auto scalar = json::json_scalar_value(n)) return std::move(*scalar);
    std::string s;
    json::write_compact_json(n, s);
    return Value::text(std::move(s));
}

// An array index: digits with an optional leading '+', no overflow.
std::optional<uint64_t> array_index(std::string_view piece) {
    if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    uint64_t v = 0;
    auto r = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (r.ec != std::errc() || r.ptr != piece.data() + piece.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<Value> json_path_value(std::string_view text, std::optional<std::string_view> path_in) {
    std::string_view path = path_in.value_or(std::string_view{});
    while (!path.empty() && (path.front() == '\'' || path.front() == '"')) path.remove_prefix(1);
    while (!path.empty() && (path.back() == '\'' || path.back() == '"')) path.remove_suffix(1);
    while (!path.empty() && path.front() == '$') path.remove_prefix(1);
    while (!path.empty() && path.front() == '.') path.remove_prefix(1);

    auto doc = json::parse_json_document(text);
    if (!doc) return std::nullopt;
    const JsonNode* cur = &*doc;
    size_t start = 0;
    while (start <= path.size()) {
        size_t dot = path.find('.', start);
        if (dot == std::string_view::npos) dot = path.size();
        std::string_view piece = path.substr(start, dot - start);
        start = dot + 1;
        if (piece.empty()) continue;
        if (const auto* obj = cur->object()) {
            auto it = obj->find(piece);
            if (it == obj->end()) return std::nullopt;
            cur = &it->second;
        } else if (const auto* array = cur->array()) {
            const auto& arr = *array;
            auto idx = array_index(piece);
            if (!idx || *idx >= arr.size()) return std::nullopt;
            cur = &arr[*idx];
        } else {
            return std::nullopt;
        }
    }
    return json_to_value(*cur);
}

}  // namespace pelmora
