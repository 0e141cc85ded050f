/*
 * Answers the routes that list, add, search and delete long-term memories. A handler first checks
 * that a store is installed, then reads its input, calls the store in state.memory and renders the
 * result. Without a store, listing and recall still answer 200 with "available" false, while
 * adding and deleting answer 400. Input that is refused gets a 400 before the store is called; a
 * failure of the store itself becomes a 500 of type "memory_error".
 */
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
    // The message is quoted and escaped here, but `type` goes in as it stands, so it must be a
    // plain word that needs no escaping.
    return write_json_response(conn, status, reason,
                               fmt::format("{{\"error\":{{\"message\":{},\"type\":\"{}\"}}}}", json_quote(message), type));
}

RouteResult bad_json(HttpConnection& conn, const RuntimeError& e) {
    return error_reply(conn, 400, "Bad Request", e.message(), "invalid_request_error");
}

// +0, -0 or a positive finite number up to 2^64, truncated; 2^64 gives the largest value.
std::optional<uint64_t> unsigned_member(const JsonValue* v) {
    // None covers a missing member as well as an unusable one; the caller decides whether that
    // means a default (recall's limit) or a refusal (the id to delete).
    if (!v) return std::nullopt;
    const double* x = v->as_number();
    if (!x || !std::isfinite(*x) || *x < 0.0) return std::nullopt;
    constexpr double kTwo64 = 18446744073709551616.0;
    if (*x > kTwo64) return std::nullopt;
    if (*x == kTwo64) return UINT64_MAX;
    return static_cast<uint64_t>(*x);
}

// U+0000..U+001F and U+007F..U+009F, read from the UTF-8 bytes (C1 controls are C2 80..9F).
bool memory_tag_has_control(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and
        // pass for control characters.
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F) return true;
        // Bytes 80..9F also occur inside ordinary characters ("É" is C3 89), so they count only
        // after C2. C2 A0, the no-break space, is accepted.
        if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(s[i + 1]) >= 0x80)
            return true;
    }
    return false;
}

// The first way a tag breaks the memory limits, as the text of a 400 naming the field.
std::optional<std::string> memory_tag_problem(size_t position, std::string_view tag) {
    // `position` is the zero-based index in the array the client sent.
    if (tag.empty()) return fmt::format("`tags` entry {} is empty", position);
    if (tag.size() > kMemoryTagMaxBytes) {
        return fmt::format("`tags` entry {} exceeds {} bytes", position, kMemoryTagMaxBytes);
    }
    if (memory_tag_has_control(tag)) return fmt::format("`tags` entry {} contains a control character", position);
    return std::nullopt;
}

RouteResult invalid_memory_field(HttpConnection& conn, std::string_view message) {
    return error_reply(conn, 400, "Bad Request", message, "invalid_request_error");
}

constexpr uint64_t kMemoryPageMax = 500;

// A whole decimal number of the query string, within [low, high]; none when absent, an
// error text naming the parameter when it is not such a number.
std::expected<std::optional<uint64_t>, std::string> memory_page_number(std::string_view target, std::string_view name,
                                                                       uint64_t low, uint64_t high) {
    auto text = query_parameter(target, name);
    if (!text) return std::optional<uint64_t>();
    uint64_t v = 0;
    // Nineteen digits are at most 9,999,999,999,999,999,999, which fits 64 bits, so an accepted
    // number cannot have overflowed. Longer text still runs through the loop, where the unsigned
    // value may wrap, but `ok` is already false.
    bool ok = !text->empty() && text->size() <= 19;
    for (char c : *text) {
        if (c < '0' || c > '9') ok = false;
        else v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!ok || v < low || v > high) {
        return std::unexpected(fmt::format("query param `{}` must be a whole number from {} to {}", name, low, high));
    }
    return std::optional<uint64_t>(v);
}

}  // namespace

RouteResult handle_studio_memory(HttpConnection& conn, ServerState& state, std::string_view target) {
    if (!state.memory) {
        return write_json_response(conn, 200, "OK",
                                   "{\"available\":false,\"backend\":\"\",\"path\":\"\",\"count\":0,\"memories\":[]}");
    }
    // Any of offset, limit, q and tag asks for one page: "count" is then the number of
    // memories that match, and "offset" and "limit" say which of them the page holds.
    auto offset = memory_page_number(target, "offset", 0, 9'999'999'999'999'999'999ull);
    if (!offset) return invalid_memory_field(conn, offset.error());
    // A limit outside 1 to 500 is refused, not clamped: 0 and 501 both give a 400.
    auto limit = memory_page_number(target, "limit", 1, kMemoryPageMax);
    if (!limit) return invalid_memory_field(conn, limit.error());
    // query_parameter gives none for an empty value, so "?q=" on its own still returns the whole
    // list.
    const std::optional<std::string> text = query_parameter(target, "q");
    const std::optional<std::string> tag = query_parameter(target, "tag");
    std::optional<MemoryPageRequest> paged;
    // *offset and *limit are the optionals inside the expected values, so this tests presence, not
    // value: "offset=0" asks for a page as well.
    if (*offset || *limit || text || tag) {
        paged.emplace();
        paged->offset = offset->value_or(0);
        // Without a limit in the query, the default of MemoryPageRequest stays, which is 50.
        paged->limit = limit->value_or(paged->limit);
        paged->text = text.value_or("");
        paged->tag = tag.value_or("");
    }
    std::expected<MemoryPage, RuntimeError> page = MemoryPage{};
    if (paged) {
        page = state.memory->list_page(*paged);
    } else if (auto all = state.memory->list()) {
        // The size is read before the list is moved out on the next line.
        page->total = all->size();
        page->items = std::move(*all);
    } else {
        page = std::unexpected(all.error());
    }
    if (!page) return error_reply(conn, 500, "Internal Server Error", page.error().message(), "memory_error");
    // Entries the store could not read are left out of the list; it says how many and why.
    const UnreadableEntries unreadable = state.memory->unreadable();
    const std::string unread =
        unreadable.count == 0 ? std::string()
                              : fmt::format(",\"unreadable\":{},\"unreadable_error\":{}", unreadable.count,
                                            json_quote(unreadable.first_error));
    // Like `unread`, this brings its own leading comma, so the reply remains valid JSON when
    // either is empty.
    const std::string window =
        paged ? fmt::format(",\"offset\":{},\"limit\":{}", paged->offset, paged->limit) : std::string();
    return write_json_response(
        conn, 200, "OK",
        fmt::format("{{\"available\":true,\"backend\":{},\"path\":{},\"count\":{}{}{},\"memories\":[{}]}}",
                    json_quote(state.memory->name()), json_quote(state.memory->path()), page->total, window, unread,
                    render_memory_items_json(page->items)));
}

RouteResult handle_memory_remember(HttpConnection& conn, ServerState& state, std::string_view body) {
    if (!state.memory) {
        return write_json_response(conn, 400, "Bad Request",
                                   "{\"error\":{\"message\":\"Studio PelmoraDB memory is only active in Halvoren Studio "
                                   "Desktop\",\"type\":\"memory_unavailable\"}}");
    }
    auto parsed = parse_json(body);
    if (!parsed) return bad_json(conn, parsed.error());
    // get() is called on objects only. The later lookups of "importance" and "tags" need no such
    // check, since a body that is not an object has no content and ends in the 400 below.
    const JsonValue* content = parsed->as_object() ? parsed->get("content") : nullptr;
    const std::string* text = content ? content->as_string() : nullptr;
    const std::string_view trimmed = text ? platform::trim_white_space(*text) : std::string_view{};
    if (trimmed.empty()) {
        return write_json_response(
            conn, 400, "Bad Request",
            "{\"error\":{\"message\":\"missing non-empty `content`\",\"type\":\"invalid_request_error\"}}");
    }
    // The limit applies to the trimmed text, which is also what gets stored; surrounding white
    // space does not count.
    if (trimmed.size() > kMemoryContentMaxBytes) {
        return invalid_memory_field(conn, fmt::format("`content` exceeds {} bytes", kMemoryContentMaxBytes));
    }
    float importance = 0.75f;
    // A missing importance, or one that is not a number, leaves 0.75 in place.
    if (const JsonValue* imp = parsed->get("importance"); imp && imp->as_number()) {
        importance = static_cast<float>(*imp->as_number());
    }
    std::vector<std::string> tags;
    if (const JsonValue* t = parsed->get("tags"); t && t->as_array()) {
        const JsonValue::Array& given = *t->as_array();
        for (size_t i = 0; i < given.size(); ++i) {
            const std::string* s = given[i].as_string();
            // Entries that are not strings are skipped but still counted in i, so messages fit the
            // client's array: ["a", 7, ""] reports entry 2 as empty.
            if (!s) continue;
            if (auto problem = memory_tag_problem(i, *s)) return invalid_memory_field(conn, *problem);
            tags.push_back(*s);
        }
        // Counts the strings kept, not the entries sent. As it follows the loop, a faulty tag is
        // reported before an excess of tags.
        if (tags.size() > kMemoryMaxTags) {
            return invalid_memory_field(conn, fmt::format("`tags` holds more than {} tags", kMemoryMaxTags));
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
    // Recall is lenient: a body that is valid JSON but no object, or members of the wrong type,
    // leave the empty query and the limit of 5.
    if (parsed->as_object()) {
        if (const JsonValue* q = parsed->get("query"); q && q->as_string()) query = *q->as_string();
        // The limit is passed on uncapped; bringing it into 1 to 20 is the store's part of the
        // contract.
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
    // A body that is no object, a missing id, a negative one and one that is not a number all end
    // in the same 400.
    auto id = parsed->as_object() ? unsigned_member(parsed->get("id")) : std::nullopt;
    if (!id) {
        return write_json_response(
            conn, 400, "Bad Request",
            "{\"error\":{\"message\":\"missing integer field `id`\",\"type\":\"invalid_request_error\"}}");
    }
    auto deleted = state.memory->forget(*id);
    // !deleted tests whether the call failed, not the bool it carries. A false from the store is
    // still a 200, with "deleted" false.
    if (!deleted) return error_reply(conn, 500, "Internal Server Error", deleted.error().message(), "memory_error");
    return write_json_response(conn, 200, "OK", fmt::format("{{\"ok\":true,\"deleted\":{}}}", *deleted ? "true" : "false"));
}

}  // namespace halvoren
