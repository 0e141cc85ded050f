// Error replies shared by the studio project and retrieval routes.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "engine/runtime/gateway/http_reply.h"
#include "engine/runtime/gateway/routes.h"
#include "engine/runtime/gateway/studio_json.h"

namespace halvoren::studio_replies {

// This is a complete reply body, sent as it stands, so its text must already be valid JSON.
inline constexpr std::string_view kRagUnavailable =
    "{\"error\":{\"message\":\"Studio Project RAG backend unavailable\",\"type\":\"rag_unavailable\"}}";
inline constexpr std::string_view kMissingProjectId =
    "{\"error\":{\"message\":\"missing string field `project_id`\",\"type\":\"invalid_request_error\"}}";

// The message is quoted and escaped by json_quote, so it may hold arbitrary text. The type is
// pasted between quotes as it is, so pass only literals that need no escaping.
inline RouteResult error_reply(HttpConnection& conn, uint16_t status, std::string_view reason,
                               std::string_view message, std::string_view type) {
    return write_json_response(conn, status, reason,
                               fmt::format("{{\"error\":{{\"message\":{},\"type\":\"{}\"}}}}", json_quote(message), type));
}

// The reason phrase knows two cases: 500, and everything else as "Bad Request". A status such as
// 404 must go through error_reply with its own phrase.
inline RouteResult rag_error(HttpConnection& conn, uint16_t status, const RuntimeError& e) {
    return error_reply(conn, status, status == 500 ? "Internal Server Error" : "Bad Request", e.message(), "rag_error");
}

}  // namespace halvoren::studio_replies
