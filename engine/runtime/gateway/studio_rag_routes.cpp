/*
 * Lists, deletes, ingests and searches the documents of a project through the optional store
 * `state.rag`. Ingestion takes its text either from a base64 PDF or from plain content and hands
 * it to the store. A query searches once and, if the client allows it and the hits look weak, has
 * the model rewrite the query, searches again and merges both results. That second stage is best
 * effort: whatever fails in it, the client still gets the first hits.
 */
#include <fmt/format.h>

#include <chrono>

#include "engine/runtime/gateway/http_reply.h"
#include "engine/runtime/gateway/server_state.h"
#include "engine/runtime/gateway/studio_json.h"
#include "engine/runtime/gateway/studio_replies.h"
#include "engine/runtime/gateway/studio_routes.h"
#include "engine/runtime/json/json_value.h"
#include "engine/runtime/retrieval/search_query_rewrite.h"
#include "platform/unicode.h"

namespace halvoren {
namespace {

using namespace studio_replies;


// Null covers both an absent key and a value of another type. The pointer is not a copy, so it
// must not be used after the parsed body is gone.
const std::string* string_member(const JsonValue& body, std::string_view key) {
    const JsonValue* v = body.get(key);
    return v ? v->as_string() : nullptr;
}

std::string join_hits(const std::vector<RetrievalHit>& hits) {
    std::string out;
    for (const RetrievalHit& h : hits) {
        if (!out.empty()) out.push_back(',');
        out += render_hit_json(h);
    }
    return out;
}

// The clamp comes before the division because a negative count cast to unsigned would wrap to a
// huge number. Part milliseconds are cut off: 1,999,999 ns gives 1.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since);
    return static_cast<uint64_t>(ns.count() < 0 ? 0 : ns.count()) / 1'000'000;
}

}  // namespace

// The list is taken by value so that the match can be moved out of it. The loop returns right
// after the move and never reads the emptied record.
std::optional<ProjectRecord> take_project_by_id(std::vector<ProjectRecord> projects, std::string_view id) {
    for (ProjectRecord& p : projects) {
        if (p.id == id) return std::move(p);
    }
    return std::nullopt;
}

std::string project_into_name(ProjectRecord project) { return std::move(project.name); }

RouteResult handle_rag_docs(HttpConnection& conn, ServerState& state, std::string_view target) {
    if (!state.rag) return write_json_response(conn, 200, "OK", "{\"available\":false,\"documents\":[]}");
    // The id comes from the query string of the request target, since this route has no body.
    auto project_id = query_project_id(target);
    if (!project_id) {
        return write_json_response(
            conn, 400, "Bad Request",
            "{\"error\":{\"message\":\"missing query param `project_id`\",\"type\":\"invalid_request_error\"}}");
    }
    auto docs = state.rag->list_documents(*project_id);
    if (!docs) return rag_error(conn, 500, docs.error());
    std::string list;
    for (const ProjectDocument& d : *docs) {
        if (!list.empty()) list.push_back(',');
        list += render_document_json(d);
    }
    return write_json_response(conn, 200, "OK",
                               fmt::format("{{\"available\":true,\"project_id\":{},\"count\":{},\"documents\":[{}]}}",
                                           json_quote(*project_id), docs->size(), list));
}

RouteResult handle_rag_delete(HttpConnection& conn, ServerState& state, std::string_view body) {
    if (!state.rag) return write_json_response(conn, 400, "Bad Request", kRagUnavailable);
    auto parsed = parse_json(body);
    if (!parsed) return error_reply(conn, 400, "Bad Request", parsed.error().message(), "invalid_request_error");
    const std::string* project_id = string_member(*parsed, "project_id");
    const std::string* doc_id = string_member(*parsed, "doc_id");
    // `id` is only tried when `doc_id` is absent or not a string; an empty `doc_id` is not
    // replaced and is refused below.
    if (!doc_id) doc_id = string_member(*parsed, "id");
    if (!project_id || project_id->empty() || !doc_id || doc_id->empty()) {
        return write_json_response(
            conn, 400, "Bad Request",
            "{\"error\":{\"message\":\"missing `project_id` or `doc_id`\",\"type\":\"invalid_request_error\"}}");
    }
    auto deleted = state.rag->delete_document(*project_id, *doc_id);
    if (!deleted) return rag_error(conn, 500, deleted.error());
    return write_json_response(conn, 200, "OK", fmt::format("{{\"ok\":true,\"deleted\":{}}}", *deleted ? "true" : "false"));
}

RouteResult handle_rag_ingest(HttpConnection& conn, ServerState& state, std::string_view body) {
    if (!state.rag) return write_json_response(conn, 400, "Bad Request", kRagUnavailable);
    auto parsed = parse_json(body);
    if (!parsed) return error_reply(conn, 400, "Bad Request", parsed.error().message(), "invalid_request_error");
    const std::string* project_id = string_member(*parsed, "project_id");
    if (!project_id || project_id->empty()) return write_json_response(conn, 400, "Bad Request", kMissingProjectId);
    const std::string* f = string_member(*parsed, "filename");
    // The defaults chain: with neither key sent both names are "note.md", and with only a filename
    // of "a.txt" the relative path is "a.txt" too. An empty string counts as sent and is kept.
    const std::string filename = f ? *f : "note.md";
    const std::string* r = string_member(*parsed, "rel_path");
    const std::string rel_path = r ? *r : filename;
    const std::string* s = string_member(*parsed, "source_path");
    std::optional<std::string_view> source_path;
    if (s) source_path = *s;

    std::string text;
    const std::string* pdf = string_member(*parsed, "pdf_base64");
    // A PDF that is not blank wins over `content`, and if it fails to decode or extract, the
    // request fails without falling back. A blank one counts as not sent.
    if (pdf && !platform::trim_white_space(*pdf).empty()) {
        auto bytes = decode_base64_lenient(*pdf);
        if (!bytes) {
            return write_json_response(
                conn, 400, "Bad Request",
                "{\"error\":{\"message\":\"invalid base64 character\",\"type\":\"invalid_request_error\"}}");
        }
        // A client that goes away ends the extraction; the reply then has no one to reach.
        auto extracted = state.rag->pdf_to_text(*bytes, [&conn] { return conn.peer_closed(); });
        if (!extracted) return rag_error(conn, 400, extracted.error());
        // Nor is the text indexed for a client that has gone meanwhile.
        if (conn.peer_closed()) return {};
        text = std::move(*extracted);
    } else if (const std::string* c = string_member(*parsed, "content")) {
        text = *c;
    }
    // With neither a PDF nor `content` the text is empty, and the store is still asked and decides
    // what to do with it.
    auto added = state.rag->add_document(*project_id, filename, rel_path, source_path, text);
    if (!added) return rag_error(conn, 400, added.error());
    return write_json_response(conn, 200, "OK",
                               fmt::format("{{\"ok\":true,\"deduplicated\":{},\"document\":{}}}",
                                           added->deduplicated ? "true" : "false",
                                           render_document_json(added->document)));
}

RouteResult handle_rag_query(HttpConnection& conn, ServerState& state, std::string_view body) {
    if (!state.rag) return write_json_response(conn, 200, "OK", "{\"available\":false,\"hits\":[]}");
    auto parsed = parse_json(body);
    if (!parsed) return error_reply(conn, 400, "Bad Request", parsed.error().message(), "invalid_request_error");
    const std::string* project_id = string_member(*parsed, "project_id");
    if (!project_id || project_id->empty()) return write_json_response(conn, 400, "Bad Request", kMissingProjectId);
    const std::string* q = string_member(*parsed, "query");
    // A missing query is searched as an empty string instead of being refused, but it never
    // reaches the rewrite.
    const std::string query = q ? *q : "";
    const uint64_t limit = rag_limit_from_json(parsed->get("limit"));
    const JsonValue* smart = parsed->get("smart_rewrite");
    // Only a JSON true turns the rewrite on; 1 or "true" leaves it off.
    const bool smart_rewrite = smart && smart->as_bool() && *smart->as_bool();
    std::optional<std::string> recent;
    if (const std::string* rc = string_member(*parsed, "recent_context")) {
        std::string_view t = platform::trim_white_space(*rc);
        if (!t.empty()) recent = std::string(t);
    }
    // Elements that are not strings are skipped, so ["a",3] becomes ["a"]. If nothing remains, as
    // with [] or [3], the optional stays unset and the search sees the same as when the key was
    // left out.
    std::optional<std::vector<std::string>> doc_ids;
    if (const JsonValue* ids = parsed->get("doc_ids"); ids && ids->as_array()) {
        std::vector<std::string> list;
        for (const JsonValue& e : *ids->as_array()) {
            if (const std::string* id = e.as_string()) list.push_back(*id);
        }
        if (!list.empty()) doc_ids = std::move(list);
    }

    // A query on a project that is not there is the client's mistake, not an empty answer.
    auto known = state.rag->has_project(*project_id);
    if (!known) return rag_error(conn, 500, known.error());
    if (!*known) {
        return error_reply(conn, 404, "Not Found", fmt::format("project not found: {}", *project_id), "rag_error");
    }
    auto first = state.rag->search(*project_id, query, limit, doc_ids);
    if (!first) return rag_error(conn, 500, first.error());

    std::optional<std::string> rewritten;
    uint64_t rewrite_ms = 0;
    std::vector<RetrievalHit> hits = std::move(*first);
    // The plain conditions come first and the judgement of the first hits last. The generating
    // test only describes this moment: a generation may start right after it, and the call below
    // then waits for the runtime.
    if (smart_rewrite && !platform::trim_white_space(query).empty() && !state.is_generating() &&
        weak_retrieval(query, hits)) {
        std::optional<std::string> project_name;
        // The project name is only a hint for the rewrite; if the listing fails or holds no match,
        // the rewrite goes on without it.
        if (auto projects = state.rag->list_projects()) {
            if (auto p = take_project_by_id(std::move(*projects), *project_id)) project_name = project_into_name(std::move(*p));
        }
        // The clock starts before the runtime is requested, so `rewrite_ms` includes the wait for
        // it as well as the rewrite, but not the second search.
        const auto started = std::chrono::steady_clock::now();
        auto outcome = state.runtime->with_runtime([&](ModelRuntime& rt) {
            // These views point at `project_name` and `recent`, which are declared outside the
            // lambda and outlive the call.
            std::optional<std::string_view> name, context;
            if (project_name) name = *project_name;
            if (recent) context = *recent;
            return rewrite_search_query(rt, query, name, context);
        });
        rewrite_ms = elapsed_ms(started);
        // A poisoned lock, no model or a failed rewrite all keep the first hits.
        if (outcome && outcome->access == SlotAccess::Ran && outcome->value && *outcome->value && **outcome->value) {
            // The three stars unwrap, in turn, the value the call left, the result of the rewrite
            // and the optional query inside it; the condition above has tested each layer.
            rewritten = std::move(***outcome->value);
        }
        if (rewritten) {
            // If this search fails the first hits stay, yet the reply still names the rewritten
            // query.
            if (auto second = state.rag->search(*project_id, *rewritten, limit, doc_ids)) {
                // Hits of the rewritten query are passed first and the original ones second, with
                // the client's limit applied to the merge again.
                hits = merge_retrieval_hits(std::move(*second), hits, limit);
            }
        }
    }
    // `rewritten_query` is null when no rewrite was used. A null beside a nonzero `rewrite_ms`
    // means one was tried and gave nothing.
    return write_json_response(
        conn, 200, "OK",
        fmt::format("{{\"available\":true,\"project_id\":{},\"rewritten_query\":{},\"rewrite_ms\":{},\"count\":{},"
                    "\"hits\":[{}]}}",
                    json_quote(*project_id), rewritten ? json_quote(*rewritten) : "null", rewrite_ms, hits.size(),
                    join_hits(hits)));
}

}  // namespace halvoren
