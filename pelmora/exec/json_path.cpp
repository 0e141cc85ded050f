// json_path_value: a dotted path into a JSON text held by a Text column.
#include <charconv>

#include "pelmora/exec/row.h"
#include "pelmora/json/json_document.h"

namespace pelmora {
namespace {

// Maps a JSON node to a column value by its variant position. Booleans become the integers 1 and
// 0. Arrays and objects, positions 6 and 7, take the default branch and come back as compact JSON
// text.
Value json_to_value(const json::JsonNode& n) {
    switch (n.v.index()) {
        case 0: return Value::null();
        case 1: return Value::integer(std::get<1>(n.v) ? 1 : 0);
        case 2: return Value::integer(std::get<2>(n.v));
        case 3: return Value::real(static_cast<double>(std::get<3>(n.v)));
        case 4: return Value::real(std::get<4>(n.v));
        case 5: return Value::text(std::get<5>(n.v));
        default: {
            std::string s;
            json::write_json_compact(n, s);
            return Value::text(std::move(s));
        }
    }
}

// An array index: digits with an optional leading '+', no overflow.
std::optional<uint64_t> array_index(std::string_view piece) {
    // The sign is removed here because from_chars does not accept a leading '+'.
    if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    uint64_t v = 0;
    auto r = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // Requiring the whole piece to be consumed rejects "1x", while a number too large for 64 bits
    // sets the error code.
    if (r.ec != std::errc() || r.ptr != piece.data() + piece.size()) return std::nullopt;
    return v;
}

}  // namespace

// Walks the document one piece at a time. None means unparsable text or a path that leads nowhere;
// a JSON null that is found comes back as a Null value instead. For example, '$.a.1' on
// {"a":[5,6]} is stripped to a.1, steps to the array, then to its second element, and gives 6.
std::optional<Value> json_path_value(std::string_view text, std::optional<std::string_view> path_in) {
    std::string_view path = path_in.value_or(std::string_view{});
    while (!path.empty() && (path.front() == '\'' || path.front() == '"')) path.remove_prefix(1);
    while (!path.empty() && (path.back() == '\'' || path.back() == '"')) path.remove_suffix(1);
    while (!path.empty() && path.front() == '$') path.remove_prefix(1);
    while (!path.empty() && path.front() == '.') path.remove_prefix(1);

    json::JsonNode doc;
    if (!json::parse_json_document(text, doc)) return std::nullopt;
    // cur points into doc, so doc must outlive the walk; json_to_value builds the result from it
    // at the end.
    const json::JsonNode* cur = &doc;
    size_t start = 0;
    while (start <= path.size()) {
        size_t dot = path.find('.', start);
        if (dot == std::string_view::npos) dot = path.size();
        std::string_view piece = path.substr(start, dot - start);
        start = dot + 1;
        // Empty pieces are skipped, so "a..b" equals "a.b" and an empty path yields the whole
        // document.
        if (piece.empty()) continue;
        // The node decides how a piece is read: "0" is a key in an object but a position in an
        // array.
        if (cur->v.index() == 7) {
            const auto& obj = *std::get<7>(cur->v);
            auto it = obj.find(std::string(piece));
            if (it == obj.end()) return std::nullopt;
            cur = &it->second;
        } else if (cur->v.index() == 6) {
            const auto& arr = *std::get<6>(cur->v);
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
