#include <fmt/format.h>

#include <cmath>

#include "engine/runtime/gateway/http_reply.h"
#include "engine/runtime/gateway/server_state.h"
#include "engine/runtime/gateway/studio_json.h"
#include "engine/runtime/gateway/studio_routes.h"
#include "engine/runtime/json/json_value.h"
#include "platform/unicode.h"

namespace halvoren {
namespace {

RouteResult error_reply(HttpConnection& conn, uint16_t status, std::string_view reason, std::string_view message,
                        std::string_view type) {
    return write_json_response(conn, status, reason,
                               fmt::format("{{\"error\":{{\"message\":{},\"type\":\"{}\"}}}}", json_quote(message), type));
}

RouteResult bad_json(HttpConnection& conn, const RuntimeError& e) {
    return error_reply(conn, 400, "Bad Request", e.message(), "invalid_request_error");
}

// +0, -0 or a positive finite number up to 2^64, truncated; 2^64 gives the largest value.
std::optional<uint64_t> unsigned_member(const JsonValue* v) {
    if (!v) return std::nullopt;
    const double* x = v->as_number();
    if (!x || !std::isfinite(*x) || *x < 0.0) return std::nullopt;
    constexpr double kTwo64 = 18446744073709551616.0;
    if (*x > kTwo64) return std::nullopt;
    if (*x == kTwo64) return UINT64_MAX;
    return static_cast<uint64_t>(*x);
}

}  // namespace

RouteResult handle_studio_memory(HttpConnection& conn, ServerState& state) {
    if (!state.memory) {
        return write_json_response(conn, 200, "OK",
                                   "{\"available\":false,\"backend\":\"\",\"path\":\"\",\"count\":0,\"memories\":[]}");
    }
    auto items = state.memory->list();
    if (!items) return error_reply(conn, 500, "Internal Server Error", items.error().message(), "memory_error");
    // Entries the store could not read are left out of the list; it says how many and why.
    const UnreadableEntries unreadable = state.memory->unreadable();
    const std::string unread =
        unreadable.count == 0 ? std::string()
                              : fmt::format(",\"unreadable\":{},\"unreadable_error\":{}", unreadable.count,
                                            json_quote(unreadable.first_error));
    return write_json_response(
        conn, 200, "OK",
        fmt::format("{{\"available\":true,\"backend\":{},\"path\":{},\"count\":{}{},\"memories\":[{}]}}",
                    json_quote(state.memory->name()), json_quote(state.memory->path()), items->size(), unread,
                    render_memory_items_json(*items)));
}

RouteResult handle_memory_remember(HttpConnection& conn, ServerState& state, std::string_view body) {
    if (!state.memory) {
        return write_json_response(conn, 400, "Bad Request",
                                   "{\"error\":{\"message\":\"Studio PelmoraDB memory is only active in Halvoren Studio "
                                   "Desktop\",\"type\":\"memory_unavailable\"}}");
    }
    auto parsed = parse_json(body);
    if (!parsed) return bad_json(conn, parsed.error());
    const JsonValue* content = parsed->as_object() ? parsed->get("content") : nullptr;
    const std::string* text = content ? content->as_string() : nullptr;
    const std::string_view trimmed = text ? platform::trim_white_space(*text) : std::string_view{};
    if (trimmed.empty()) {
        return write_json_response(
            conn, 400, "Bad Request",
            "{\"error\":{\"message\":\"missing non-empty `content`\",\"type\":\"invalid_request_error\"}}");
    }
    float importance = 0.75f;
    if (const JsonValue* imp = parsed->get("importance"); imp && imp->as_number()) {
        importance = static_cast<float>(*imp->as_number());
    }
    std::vector<std::string> tags;
    if (const JsonValue* t = parsed->get("tags"); t && t->as_array()) {
        for (const JsonValue& e : *t->as_array()) {
            if (const std::string* s = e.as_string()) tags.push_back(*s);
        }
    }
    auto id = state.memory->remember(trimmed, importance, tags);
    if (!id) return error_reply(conn, 500, "Internal Server Error", id.error().message(), "memory_error");
    return write_json_response(conn, 200, "OK", fmt::format("{{\"ok\":true,\"id\":{}}}", *id));
}

RouteResult handle_studio_memory_recall(HttpConnection& conn, ServerState& state, std::string_view body) {
    if (!state.memory) return write_json_response(conn, 200, "OK", "{\"available\":false,\"results\":[]}");
    auto parsed = parse_json(body);
    if (!parsed) return bad_json(conn, parsed.error());
    std::string query;
    uint64_t limit = 5;
    if (parsed->as_object()) {
        if (const JsonValue* q = parsed->get("query"); q && q->as_string()) query = *q->as_string();
        if (auto l = unsigned_member(parsed->get("limit"))) limit = *l;
    }
    auto items = state.memory->recall(query, limit);
    if (!items) return error_reply(conn, 500, "Internal Server Error", items.error().message(), "memory_error");
    return write_json_response(conn, 200, "OK",
                               fmt::format("{{\"available\":true,\"results\":[{}]}}", render_memory_items_json(*items)));
}

RouteResult handle_studio_memory_delete(HttpConnection& conn, ServerState& state, std::string_view body) {
    if (!state.memory) {
        return write_json_response(
            conn, 400, "Bad Request",
            "{\"error\":{\"message\":\"Studio PelmoraDB memory unavailable\",\"type\":\"memory_unavailable\"}}");
    }
    auto parsed = parse_json(body);
    if (!parsed) return bad_json(conn, parsed.error());
    auto id = parsed->as_object() ? unsigned_member(parsed->get("id")) : std::nullopt;
    if (!id) {
        return write_json_response(
            conn, 400, "Bad Request",
            "{\"error\":{\"message\":\"missing integer field `id`\",\"type\":\"invalid_request_error\"}}");
    }
    auto deleted = state.memory->forget(*id);
    if (!deleted) return error_reply(conn, 500, "Internal Server Error", deleted.error().message(), "memory_error");
    return write_json_response(conn, 200, "OK", fmt::format("{{\"ok\":true,\"deleted\":{}}}", *deleted ? "true" : "false"));
}

}  // namespace halvoren
