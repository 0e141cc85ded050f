/*
 * Answers requests to list, create, update, delete and sync projects, all through the optional
 * store `state.rag`. The handlers that take a body share one order: store present, body parses, id
 * usable where one is needed, store call, reply. The first step that fails writes its error and
 * returns, which keeps it to one reply per request. Field values travel as views or optionals, so
 * a key that was left out stays distinct from an empty string until the store sees it.
 */
#include <fmt/format.h>

#include "engine/runtime/gateway/http_reply.h"
#include "engine/runtime/gateway/server_state.h"
#include "engine/runtime/gateway/studio_json.h"
#include "engine/runtime/gateway/studio_replies.h"
#include "engine/runtime/gateway/studio_routes.h"
#include "engine/runtime/json/json_value.h"

namespace halvoren {
namespace {

using namespace studio_replies;

constexpr std::string_view kMissingId =
    "{\"error\":{\"message\":\"missing string field `id`\",\"type\":\"invalid_request_error\"}}";

// The member as a string; none when absent, not a string, or the body is not an object.
std::optional<std::string_view> text_member(const JsonValue& body, std::string_view key) {
    // The view owns no characters, so the parsed body must outlive it; the handlers keep `parsed`
    // in a local until after the store call.
    const JsonValue* v = body.get(key);
    const std::string* s = v ? v->as_string() : nullptr;
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

// The first key's string when present (empty refused), else the second key's non-empty string.
std::optional<std::string_view> id_member(const JsonValue& body, std::string_view first, std::string_view second) {
    // An empty first key is refused without a look at the second: {"id":"","project_id":"p1"}
    // gives none. A first key of another type counts as absent, so {"id":7,"project_id":"p1"}
    // gives "p1".
    if (auto a = text_member(body, first)) {
        if (a->empty()) return std::nullopt;
        return a;
    }
    auto b = text_member(body, second);
    if (!b || b->empty()) return std::nullopt;
    return b;
}

// In the fmt pattern a doubled brace prints one brace, and only the single pair is filled. The
// record is already rendered as JSON and must not be quoted again.
RouteResult project_reply(HttpConnection& conn, const ProjectRecord& p) {
    return write_json_response(conn, 200, "OK", fmt::format("{{\"ok\":true,\"project\":{}}}", render_project_json(p)));
}

}  // namespace

RouteResult handle_studio_projects(HttpConnection& conn, ServerState& state) {
    // Having no store is a normal answer here, a 200 with the same keys as the full reply, while
    // the handlers that change something refuse with 400.
    if (!state.rag) {
        return write_json_response(conn, 200, "OK",
                                   "{\"available\":false,\"backend\":\"\",\"path\":\"\",\"count\":0,\"projects\":[]}");
    }
    auto projects = state.rag->list_projects();
    if (!projects) return rag_error(conn, 500, projects.error());
    std::string list;
    for (const ProjectRecord& p : *projects) {
        if (!list.empty()) list.push_back(',');
        list += render_project_json(p);
    }
    return write_json_response(
        conn, 200, "OK",
        fmt::format("{{\"available\":true,\"backend\":{},\"path\":{},\"count\":{},\"projects\":[{}]}}",
                    json_quote(state.rag->name()), json_quote(state.rag->path()), projects->size(), list));
}

RouteResult handle_create_project(HttpConnection& conn, ServerState& state, std::string_view body) {
    if (!state.rag) return write_json_response(conn, 400, "Bad Request", kRagUnavailable);
    auto parsed = parse_json(body);
    if (!parsed) return error_reply(conn, 400, "Bad Request", parsed.error().message(), "invalid_request_error");
    // A missing or non-string name, description or prompt becomes "", and the store decides
    // whether that is acceptable. The folder stays optional, so no folder and an empty path remain
    // different.
    auto created = state.rag->create_project(text_member(*parsed, "name").value_or(""),
                                             text_member(*parsed, "description").value_or(""),
                                             text_member(*parsed, "system_prompt").value_or(""),
                                             text_member(*parsed, "folder_path"));
    if (!created) return rag_error(conn, 400, created.error());
    return project_reply(conn, *created);
}

RouteResult handle_update_project(HttpConnection& conn, ServerState& state, std::string_view body) {
    if (!state.rag) return write_json_response(conn, 400, "Bad Request", kRagUnavailable);
    auto parsed = parse_json(body);
    if (!parsed) return error_reply(conn, 400, "Bad Request", parsed.error().message(), "invalid_request_error");
    auto id = text_member(*parsed, "id");
    // Only `id` is accepted here; delete and sync also take a second key.
    if (!id || id->empty()) return write_json_response(conn, 400, "Bad Request", kMissingId);
    // What the client leaves out keeps its stored value; "folder_path": null unlinks.
    ProjectUpdate update;
    // A value of another type reads as left out, so "name": null or "name": 5 changes nothing,
    // while "name": "" passes an empty string on to the store.
    update.name = text_member(*parsed, "name");
    update.description = text_member(*parsed, "description");
    update.system_prompt = text_member(*parsed, "system_prompt");
    // The field has three states: outer optional empty means untouched, outer set with an empty
    // inner means unlink, both set means a new path. A value that is neither string nor null, such
    // as 7, matches no branch and leaves the folder untouched.
    if (const JsonValue* folder = parsed->get("folder_path")) {
        if (folder->as_string()) {
            update.folder_path = std::optional<std::string_view>(*folder->as_string());
        } else if (folder->is_null()) {
            // The inner type is spelled out because assigning std::nullopt would empty the outer
            // optional, which means "left out" and not "unlink".
            update.folder_path = std::optional<std::string_view>();
        }
    }
    auto updated = state.rag->update_project(*id, update);
    if (!updated) return rag_error(conn, 400, updated.error());
    return project_reply(conn, *updated);
}

RouteResult handle_delete_project(HttpConnection& conn, ServerState& state, std::string_view body) {
    if (!state.rag) return write_json_response(conn, 400, "Bad Request", kRagUnavailable);
    auto parsed = parse_json(body);
    if (!parsed) return error_reply(conn, 400, "Bad Request", parsed.error().message(), "invalid_request_error");
    // When both keys are present `id` wins; sync asks in the opposite order.
    auto id = id_member(*parsed, "id", "project_id");
    if (!id) return write_json_response(conn, 400, "Bad Request", kMissingId);
    auto deleted = state.rag->delete_project(*id);
    if (!deleted) return rag_error(conn, 500, deleted.error());
    // `*deleted` is the store's yes or no, not the success of the call: a false still goes out as
    // a 200 with "ok":true.
    return write_json_response(conn, 200, "OK", fmt::format("{{\"ok\":true,\"deleted\":{}}}", *deleted ? "true" : "false"));
}

RouteResult handle_sync_project(HttpConnection& conn, ServerState& state, std::string_view body) {
    if (!state.rag) return write_json_response(conn, 400, "Bad Request", kRagUnavailable);
    auto parsed = parse_json(body);
    if (!parsed) return error_reply(conn, 400, "Bad Request", parsed.error().message(), "invalid_request_error");
    auto id = id_member(*parsed, "project_id", "id");
    if (!id) return write_json_response(conn, 400, "Bad Request", kMissingProjectId);
    auto report = state.rag->sync_folder(*id);
    if (!report) return rag_error(conn, 400, report.error());
    // Errors listed inside a report do not fail the request; they go out as strings beside the
    // counts, still with "ok":true. Only a failed sync call gives a 400.
    std::string errors;
    for (const std::string& e : report->errors) {
        if (!errors.empty()) errors.push_back(',');
        errors += json_quote(e);
    }
    return write_json_response(
        conn, 200, "OK",
        fmt::format("{{\"ok\":true,\"project_id\":{},\"folder_path\":{},\"scanned_files\":{},\"ingested_files\":{},"
                    "\"skipped_unchanged\":{},\"removed_missing\":{},\"skipped_unsupported\":{},\"errors\":[{}]}}",
                    json_quote(report->project_id), json_quote(report->folder_path), report->scanned_files,
                    report->ingested_files, report->skipped_unchanged, report->removed_missing,
                    report->skipped_unsupported, errors));
}

}  // namespace halvoren
